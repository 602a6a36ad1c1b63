// The event loop; the ring and the way it stops are described in
// event_loop.h.
#include "generator/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "generator/histogram.h"
#include "runtime/channels.h"
#include "runtime/diagnostics.h"

namespace pi0 {

struct EventLoop::Slot {
  Chunk chunk;
  int64_t number = -1;  // the chunk the slot holds; -1: none
  bool sampled = false;
  // The chunk's records laid out by its sampler, when samplers share the
  // work: the writer then only copies them.
  char* records = nullptr;

  ~Slot() { std::free(records); }
};

void EventLoop::FreeSlot::operator()(Slot* slot) const {
  slot->~Slot();
  std::free(slot);
}

namespace {

// Chunks a sampler may run ahead of the writer: enough for every sampler to
// have one in hand while the writer takes the oldest.
size_t ring_slots(bool independent, unsigned samplers) {
  if (samplers == 0) return 1;
  return independent ? 2 * size_t{samplers} + 2 : 4;
}

// A sampler needs little stack: a small one lets a run start its threads
// under a tight limit on its address space.
constexpr size_t kSamplerStack = size_t{512} << 10;

}  // namespace

EventLoop::EventLoop(ChunkSource& source, int64_t events, unsigned threads)
    : source_(source),
      events_(events),
      chunks_((events + static_cast<int64_t>(kChunkEvents) - 1) /
              static_cast<int64_t>(kChunkEvents)),
      end_hook_(stop_for_end, this, kRankLoop) {
  // The legacy sequence has one sampler, which runs beside the writer when
  // a second thread is asked for; the counter-based one has as many as
  // threads are asked for.
  const bool independent = source.independent_chunks();
  unsigned wanted = threads < 2 || chunks_ < 2 ? 0u : (independent ? threads : 1u);
  lay_out_in_samplers_ = independent && wanted > 1;
  // A ring the system has no memory for takes fewer samplers: the run goes
  // on with what it has. Only a run without room for a single chunk ends
  // for want of memory.
  const size_t slots = ring_slots(independent, wanted);
  for (size_t i = 0; i < slots && add_slot(); ++i) {
  }
  while (wanted > 0 && slots_.size() < ring_slots(independent, wanted)) --wanted;
  // Without a single slot run() reports that memory has run out.
  if (slots_.empty()) return;
  slots_.resize(std::min(slots_.size(), ring_slots(independent, wanted)));
  add_end_hook(end_hook_);
  start_samplers(wanted);
}

// One more slot of the ring, unless memory has run out. Taken from malloc,
// which reports that, where operator new would end the run.
bool EventLoop::add_slot() {
  void* memory = std::malloc(sizeof(Slot));
  if (memory == nullptr) return false;
  std::unique_ptr<Slot, FreeSlot> slot(new (memory) Slot);
  if (lay_out_in_samplers_) {
    slot->records = static_cast<char*>(std::malloc(kChunkEvents * kEventRecordLength));
    if (slot->records == nullptr) return false;
  }
  slots_.push_back(std::move(slot));
  return true;
}

EventLoop::~EventLoop() {
  remove_end_hook(end_hook_);
  request_stop();
  join_samplers();
}

void EventLoop::start_samplers(unsigned count) {
  samplers_.reserve(count);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setstacksize(&attributes, kSamplerStack);
  for (unsigned i = 0; i < count; ++i) {
    pthread_t thread;
    // A thread the system refuses (no memory for its stack, too many
    // threads) leaves the work to those already running.
    if (pthread_create(&thread, &attributes, sampler_main, this) != 0) break;
    samplers_.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
}

void EventLoop::join_samplers() {
  for (pthread_t thread : samplers_) pthread_join(thread, nullptr);
  samplers_.clear();
}

EventLoop::Slot& EventLoop::slot_of(int64_t number) {
  return *slots_[static_cast<size_t>(number % static_cast<int64_t>(slots_.size()))];
}

size_t EventLoop::chunk_size(int64_t number) const {
  const int64_t first = number * static_cast<int64_t>(kChunkEvents);
  return static_cast<size_t>(std::min(static_cast<int64_t>(kChunkEvents), events_ - first));
}

void EventLoop::sample_chunk(Slot& slot, int64_t number) {
  Chunk& chunk = slot.chunk;
  source_.sample(chunk, number * static_cast<int64_t>(kChunkEvents), chunk_size(number), stop_);
  if (slot.records == nullptr) return;
  for (size_t i = 0; i < chunk.count; ++i) {
    const EventRecord& event = chunk.events[i];
    format_event_record(slot.records + i * kEventRecordLength, event.PX, event.PY, event.PZ,
                        event.EPI0);
  }
}

void* EventLoop::sampler_main(void* loop) {
  static_cast<EventLoop*>(loop)->sample_in_turn();
  return nullptr;
}

// A sampler: takes the next chunk while its slot is free, until every chunk
// is taken or a stop is requested.
void EventLoop::sample_in_turn() {
  for (;;) {
    int64_t number = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [this] {
        return stop_.load() || next_ >= chunks_ ||
               next_ - written_ < static_cast<int64_t>(slots_.size());
      });
      if (stop_.load() || next_ >= chunks_) return;
      number = next_++;
    }
    Slot& slot = slot_of(number);
    sample_chunk(slot, number);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.number = number;
      slot.sampled = true;
    }
    sampled_.notify_all();
  }
}

// Waits until `number` is sampled in its slot; false when a stop is
// requested first. Without samplers the writer samples it itself.
bool EventLoop::wait_for(Slot& slot, int64_t number) {
  if (samplers_.empty()) {
    if (stop_.load()) return false;
    sample_chunk(slot, number);
    slot.number = number;
    return !stop_.load();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  sampled_.wait(lock, [&] { return stop_.load() || (slot.sampled && slot.number == number); });
  return !stop_.load();
}

void EventLoop::release(int64_t number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slot_of(number);
    slot.sampled = false;
    slot.number = -1;
    written_ = number + 1;
  }
  freed_.notify_all();
}

void EventLoop::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  sampled_.notify_all();
  freed_.notify_all();
}

// The end hook (runtime/termination.h): whatever ends the run, the loop
// stops where it is; it waits for nobody.
Status EventLoop::stop_for_end(void* loop, EndCause) {
  static_cast<EventLoop*>(loop)->request_stop();
  return {};
}

// Counts the chunk's events and writes them; ends the run at an event that
// failed. Every event is counted before its record is written: an event
// whose X bin fails its check stops the run with every earlier event on
// the file.
LoopEnd EventLoop::write_chunk(const Slot& slot, int64_t number, OutputFile& file) {
  const Chunk& chunk = slot.chunk;
  LoopEnd end;
  if (chunk.end == ChunkEnd::kStopped) {
    end.kind = LoopEnd::Kind::kStopped;
    return end;
  }
  auto write = [&](size_t count) {
    return slot.records != nullptr ? write_laid_out_event_records(file, slot.records, count)
                                   : write_event_records(file, chunk.events, count);
  };
  auto failed = [&](Failure failure) {
    end.kind = LoopEnd::Kind::kFailed;
    end.failure = std::move(failure);
    return end;
  };
  for (size_t i = 0; i < chunk.count; ++i) {
    const int32_t IXBIN = chunk.bins[i];
    if (IXBIN < 1 || IXBIN > kNxSize) {
      if (Status written = write(i); !written) return failed(describe(written.failure()));
      return failed({kDiagSubscript, index_text("NX", 1, IXBIN, 1, kNxSize)});
    }
    nx_counts[IXBIN - 1] += 1;
  }
  if (Status written = write(chunk.count); !written) return failed(describe(written.failure()));
  end.trials = chunk.trials;
  if (chunk.end == ChunkEnd::kIndexFailure) {
    const IndexFault& fault = chunk.fault;
    return failed({kDiagSubscript,
                   index_text("DSDE", fault.subscript, fault.value, fault.lower, fault.upper)});
  }
  if (chunk.end == ChunkEnd::kDrawsExhausted) {
    const int64_t event = source_.job_event(number * static_cast<int64_t>(kChunkEvents) +
                                            static_cast<int64_t>(chunk.count));
    return failed({kDiagNoEventPossible, "no event accepted: event " + std::to_string(event) +
                                             " of the job was rejected in all of its 2^34 "
                                             "random draws; change TETA, XMIN or IPROC and "
                                             "ITARGET on the run card, or the tables"});
  }
  return end;
}

LoopEnd EventLoop::run(OutputFile& file) {
  LoopEnd loop;
  if (slots_.empty()) {
    loop.kind = LoopEnd::Kind::kFailed;
    loop.failure = {kDiagOutOfMemory, "insufficient virtual memory"};
    return loop;
  }
  for (int64_t number = 0; number < chunks_; ++number) {
    Slot& slot = slot_of(number);
    if (!wait_for(slot, number)) {
      loop.kind = LoopEnd::Kind::kStopped;
      return loop;
    }
    const LoopEnd chunk = write_chunk(slot, number, file);
    loop.trials += chunk.trials;
    if (chunk.kind != LoopEnd::Kind::kComplete) {
      // The run ends here: the samplers take nothing more.
      request_stop();
      loop.kind = chunk.kind;
      loop.failure = chunk.failure;
      return loop;
    }
    release(number);
  }
  return loop;
}

}  // namespace pi0
