#include "generator/pipeline.h"

#include <sched.h>

#include <atomic>
#include <chrono>

#include "runtime/termination.h"

namespace pi0 {
namespace {

// The pipeline of the event loop under way, for the end hook.
std::atomic<EventPipeline*> g_active{nullptr};

}  // namespace

bool second_processor_available() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  return CPU_COUNT(&cpus) >= 2;
}

EventPipeline::EventPipeline(OutputFile& events, bool own_thread) : events_(events) {
  g_active.store(this);
  add_end_hook(drain_for_stop);
  if (own_thread) writer_ = std::thread(&EventPipeline::write_chunks, this);
}

EventPipeline::~EventPipeline() {
  if (writer_.joinable()) finish();
  remove_end_hook(drain_for_stop);
  g_active.store(nullptr);
}

void EventPipeline::publish() {
  if (!writer_.joinable()) {
    EventChunk& chunk = chunk_to_fill();
    write_event_records(events_, chunk.events, chunk.count);
    chunk.count = 0;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++head_;
    queued_.notify_one();
    // The slot of the next chunk must not be queued any more.
    written_.wait(lock, [this] { return head_ - tail_ < kQueuedChunks; });
  }
  chunk_to_fill().count = 0;
}

void EventPipeline::finish() {
  if (!writer_.joinable()) {
    publish();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunk_to_fill().count > 0) ++head_;
    finished_ = true;
  }
  queued_.notify_one();
  writer_.join();
}

void EventPipeline::write_chunks() {
  for (;;) {
    size_t next = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return tail_ < head_ || finished_; });
      if (tail_ == head_) return;
      next = tail_;
    }
    const EventChunk& chunk = slots_[next % kQueuedChunks];
    write_event_records(events_, chunk.events, chunk.count);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tail_;
    }
    written_.notify_all();
  }
}

// Waits for the writer to take every queued chunk into its buffer, unless it
// has itself stopped on a failed write and waits for the end.
void EventPipeline::wait_until_written() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (tail_ < head_ && !events_.failed && stops_waiting() == 0)
    written_.wait_for(lock, std::chrono::milliseconds(10));
}

// The end hook of a fatal stop in the sampler: every event accepted before
// the stop goes to the writer. After a signal nothing waits for the writer.
bool EventPipeline::drain_for_stop(EndCause cause, int* failed_channel, int* os_error) {
  EventPipeline* pipeline = g_active.load();
  if (pipeline == nullptr || cause == EndCause::kSignal) return true;
  if (!pipeline->writer_.joinable()) {
    if (!pipeline->events_.failed) pipeline->publish();
  } else if (std::this_thread::get_id() != pipeline->writer_.get_id()) {
    {
      std::lock_guard<std::mutex> lock(pipeline->mutex_);
      if (pipeline->chunk_to_fill().count > 0) ++pipeline->head_;
      pipeline->finished_ = true;
    }
    pipeline->queued_.notify_one();
    pipeline->wait_until_written();
  }
  // A write the writer's thread found refused is what the run reports.
  if (pipeline->events_.failed) {
    *failed_channel = pipeline->events_.channel;
    *os_error = pipeline->events_.error;
    return false;
  }
  return true;
}

}  // namespace pi0
