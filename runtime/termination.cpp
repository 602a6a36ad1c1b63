// The end hooks, the claim of the end and the watching thread: the protocol
// is described once, in termination.h.
#include "runtime/termination.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace pi0 {
namespace {

// The registered hooks in the order they run. The list lives in the hooks
// themselves: registering never allocates and has no limit.
std::mutex g_hooks_mutex;
std::condition_variable g_hook_returned;
EndHook* g_first_hook = nullptr;

std::atomic<bool> g_end_claimed{false};
bool g_watch_started = false;

// The watching thread needs little stack.
constexpr size_t kWatchStack = size_t{256} << 10;

void* watch(void* set) {
  const sigset_t signals = *static_cast<const sigset_t*>(set);
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    // A fatal stop under way, or the run that has finished, ends the process.
    if (!claim_end()) wait_for_the_end();
    // Whatever failed to be saved, the signal ends the run.
    (void)run_end_hooks(EndCause::kSignal);
    // End the way the signal would have ended the process without us.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    wait_for_the_end();
  }
}

// A child process gets no copy of the watching thread: it starts its own
// when it needs one.
void forget_watch_in_child() {
  g_watch_started = false;
}

}  // namespace

EndHook::~EndHook() {
  remove_end_hook(*this);
}

void add_end_hook(EndHook& hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  if (hook.state_ != EndHook::State::kIdle) return;
  // In front of the first hook of a higher rank, and so in front of the
  // hooks of its own rank added before it.
  EndHook** link = &g_first_hook;
  while (*link != nullptr && (*link)->rank_ < hook.rank_) link = &(*link)->next_;
  hook.next_ = *link;
  *link = &hook;
  hook.state_ = EndHook::State::kRegistered;
}

void remove_end_hook(EndHook& hook) {
  std::unique_lock<std::mutex> lock(g_hooks_mutex);
  g_hook_returned.wait(lock, [&hook] { return hook.state_ != EndHook::State::kRunning; });
  if (hook.state_ != EndHook::State::kRegistered) return;
  for (EndHook** link = &g_first_hook; *link != nullptr; link = &(*link)->next_) {
    if (*link == &hook) {
      *link = hook.next_;
      break;
    }
  }
  hook.next_ = nullptr;
  hook.state_ = EndHook::State::kIdle;
}

Status run_end_hooks(EndCause cause) {
  Status first_failure;
  for (;;) {
    EndHook* hook = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_hooks_mutex);
      hook = g_first_hook;
      if (hook == nullptr) break;
      g_first_hook = hook->next_;
      hook->next_ = nullptr;
      hook->state_ = EndHook::State::kRunning;
    }
    Status status = hook->function_(hook->context_, cause);
    if (!status.ok() && first_failure.ok()) first_failure = std::move(status);
    {
      std::lock_guard<std::mutex> lock(g_hooks_mutex);
      hook->state_ = EndHook::State::kIdle;
    }
    g_hook_returned.notify_all();
  }
  return first_failure;
}

bool claim_end() {
  return !g_end_claimed.exchange(true);
}

void wait_for_the_end() {
  for (;;) pause();
}

void finish_run() {
  if (!claim_end()) wait_for_the_end();
}

int start_termination_watch() {
  if (g_watch_started) return 0;
  static const bool reset_registered = pthread_atfork(nullptr, nullptr, forget_watch_in_child) == 0;
  (void)reset_registered;
  // The set outlives the thread's start: the thread copies it first thing.
  static sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : kTerminationSignals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&handled, signal_number);
  }
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &handled, &before);
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
  }
  pthread_attr_setstacksize(&attributes, kWatchStack);
  // Detached: it lives as long as the process and never needs joining.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  error = pthread_create(&thread, &attributes, watch, &handled);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
  }
  g_watch_started = true;
  return 0;
}

}  // namespace pi0
