#pragma once
// Hands the accepted events from the sampler to the writer of events.dat in
// chunks, in the order they were accepted. With a second processor free the
// writer runs on a thread of its own and the sampler goes on meanwhile; the
// queue between them is bounded, so memory stays flat. With one processor the
// chunks are written on the sampler's thread as they fill.
//
// A fatal stop in the sampler still finds every event accepted before it on
// the file: the pipeline passes the chunk in hand and all queued chunks to the
// writer first. A termination signal saves what the writer holds.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/termination.h"
#include "textio/results.h"
#include "textio/writer.h"

namespace pi0 {

inline constexpr size_t kChunkEvents = 4096;
inline constexpr size_t kQueuedChunks = 4;

struct EventChunk {
  size_t count = 0;
  EventRecord events[kChunkEvents];
};

// The events to take into the next chunk, of `left` still to generate.
inline size_t chunk_events(int64_t left) {
  return left < static_cast<int64_t>(kChunkEvents) ? static_cast<size_t>(left) : kChunkEvents;
}

class EventPipeline {
 public:
  EventPipeline(OutputFile& events, bool own_thread);
  ~EventPipeline();
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;

  // The chunk the sampler fills next, empty. Its count is kept up to date as
  // events are added, so that a stop can pass on the events in it.
  EventChunk& chunk_to_fill() { return slots_[head_ % kQueuedChunks]; }
  // Hands the filled chunk on; waits while the queue is full.
  void publish();
  // Hands on what is left and returns once every event is on its way to the
  // file through the writer's buffer.
  void finish();

 private:
  static bool drain_for_stop(EndCause cause, int* failed_channel, int* os_error);
  void write_chunks();
  void wait_until_written();

  OutputFile& events_;
  EventChunk slots_[kQueuedChunks];
  // Chunks [tail_, head_) are queued; slot i % kQueuedChunks holds chunk i.
  size_t head_ = 0;
  size_t tail_ = 0;
  bool finished_ = false;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::thread writer_;
};

// Whether a second processor is there for the writer.
bool second_processor_available();

}  // namespace pi0
