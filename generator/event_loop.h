#pragma once
// The event loop of a run, one for both sources of random numbers.
//
// Samplers fill chunks of consecutive events; one writer, the thread that
// runs the loop, takes the chunks strictly in order, counts each event in
// NX and hands its record to events.dat. The chunks pass through one ring
// of slots, so memory stays flat whatever NEVENT is. The legacy sequence is
// one sampler drawing one sequence from chunk to chunk; the counter-based
// generator samples every chunk on its own, so any number of samplers share
// them. Either way the records, the counts and the diagnostics are those of
// one thread accepting the events one after another.
//
// The ring. Slot s holds chunk n when n % slots == s. With `written` the
// number of chunks the writer has handed to events.dat and `next` the first
// chunk no sampler has taken:
//   - chunks [0, written) are written; their slots are free again;
//   - chunks [written, next) are each in their slot, being sampled or
//     sampled and waiting for the writer, and next - written <= slots;
//   - chunks [next, chunks) are not begun.
// A slot's `sampled` flag is set by its sampler when the chunk is complete
// and cleared by the writer when it has written it; both under the mutex.
//
// Stopping. A stop is requested once and never withdrawn: by the run's end
// hook (a termination signal or a fatal stop on any thread, see
// runtime/termination.h) or by the loop itself when the writer meets the
// failure that ends the run. From then on:
//   - no sampler takes another chunk, and one in the middle of an event
//     leaves it within a few thousand trials: a chunk cut short is marked
//     so and is never written;
//   - the writer writes nothing more and returns kStopped at its next look
//     at the ring (before each chunk);
//   - nobody waits for anybody: the thread that ends the run never waits
//     for a sampler, however long its event.
// The records already handed to events.dat are whole and are the first
// records of the undisturbed run; the file's own end hook saves them.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "generator/trials.h"
#include "runtime/failure.h"
#include "runtime/termination.h"
#include "textio/event_record.h"
#include "textio/results.h"
#include "textio/writer.h"

namespace pi0 {

inline constexpr size_t kChunkEvents = 4096;

// How the sampling of a chunk ended.
enum class ChunkEnd {
  kWhole,           // every event of the chunk accepted
  kIndexFailure,    // the event after the accepted ones met a failing index check
  kDrawsExhausted,  // the event after the accepted ones ran out of draws
  kStopped,         // cut short by a stop request: never written
};

// A chunk of consecutive events of the run: the accepted ones, in order,
// and how the chunk ended. Filled by one sampler at a time.
struct Chunk {
  size_t count = 0;  // accepted events
  ChunkEnd end = ChunkEnd::kWhole;
  IndexFault fault;     // with kIndexFailure
  uint64_t trials = 0;  // made for the chunk's events
  EventRecord events[kChunkEvents];
  int32_t bins[kChunkEvents];  // the X bin of each event, checked by the writer
};

// Where the chunks' events come from.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // True when any chunk can be sampled on its own, by several samplers at
  // once; false when chunk n + 1 takes up the draws where chunk n left them.
  virtual bool independent_chunks() const = 0;
  // Samples `count` events from the run's event `first` on (counted from
  // 0) into `chunk`, until one fails or `stop` is set.
  virtual void sample(Chunk& chunk, int64_t first, size_t count, const std::atomic<bool>& stop) = 0;
  // The number by which the diagnostics know event `event` of the run.
  virtual int64_t job_event(int64_t event) const { return event; }
};

// How a loop ended.
struct LoopEnd {
  enum class Kind {
    kComplete,  // every event written
    kFailed,    // `failure` ends the run: an index check, an event without
                // draws left, a refused write
    kStopped,   // stopped from outside: the run is being ended elsewhere
  };
  Kind kind = Kind::kComplete;
  Failure failure;
  uint64_t trials = 0;  // made for the events written
};

class EventLoop {
 public:
  // `events` of the run, sampled on `threads` threads (counting the writer's
  // own when there is only one). A sampler that cannot be started leaves its
  // share to those that could, or to the writer.
  EventLoop(ChunkSource& source, int64_t events, unsigned threads);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Samples every event and hands it to `file` in order.
  LoopEnd run(OutputFile& file);

  // The samplers that run beside the writer (0: the writer samples).
  size_t samplers() const { return samplers_.size(); }

 private:
  struct Slot;
  struct FreeSlot {
    void operator()(Slot* slot) const;
  };
  static Status stop_for_end(void* loop, EndCause cause);
  static void* sampler_main(void* loop);

  bool add_slot();
  Slot& slot_of(int64_t number);
  size_t chunk_size(int64_t number) const;
  void sample_chunk(Slot& slot, int64_t number);
  void sample_in_turn();
  bool wait_for(Slot& slot, int64_t number);
  void release(int64_t number);
  void request_stop();
  void start_samplers(unsigned count);
  void join_samplers();
  LoopEnd write_chunk(const Slot& slot, int64_t number, OutputFile& file);

  ChunkSource& source_;
  const int64_t events_;
  const int64_t chunks_;
  bool lay_out_in_samplers_ = false;
  std::vector<std::unique_ptr<Slot, FreeSlot>> slots_;
  std::mutex mutex_;
  std::condition_variable sampled_;  // a chunk is sampled, or a stop requested
  std::condition_variable freed_;    // a slot is free, or a stop requested
  int64_t next_ = 0;                 // under mutex_
  int64_t written_ = 0;              // under mutex_
  std::atomic<bool> stop_{false};
  std::vector<pthread_t> samplers_;
  EndHook end_hook_;
};

}  // namespace pi0
