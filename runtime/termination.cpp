#include "runtime/termination.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace pi0 {
namespace {

constexpr int kMaxEndHooks = 4;

std::mutex g_hooks_mutex;
EndHook g_hooks[kMaxEndHooks] = {};
std::atomic<bool> g_end_claimed{false};
std::atomic<int> g_stops_waiting{0};
bool g_watch_started = false;

// Takes the next hook still to run, latest added first.
EndHook take_hook() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  for (int i = kMaxEndHooks - 1; i >= 0; --i) {
    if (g_hooks[i] != nullptr) {
      EndHook hook = g_hooks[i];
      g_hooks[i] = nullptr;
      return hook;
    }
  }
  return nullptr;
}

[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

void watch(sigset_t signals) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    // A fatal stop under way finishes on its own and ends the process.
    if (!claim_end()) wait_for_the_end();
    int failed_channel = 0;
    int os_error = 0;
    run_end_hooks(EndCause::kSignal, &failed_channel, &os_error);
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

}  // namespace

void add_end_hook(EndHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  for (EndHook existing : g_hooks)
    if (existing == hook) return;
  for (EndHook& slot : g_hooks) {
    if (slot == nullptr) {
      slot = hook;
      return;
    }
  }
}

void remove_end_hook(EndHook hook) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  for (EndHook& slot : g_hooks)
    if (slot == hook) slot = nullptr;
}

bool run_end_hooks(EndCause cause, int* failed_channel, int* os_error) {
  bool all_saved = true;
  for (EndHook hook = take_hook(); hook != nullptr; hook = take_hook()) {
    int channel = 0;
    int error = 0;
    if (!hook(cause, &channel, &error) && all_saved) {
      all_saved = false;
      *failed_channel = channel;
      *os_error = error;
    }
  }
  return all_saved;
}

bool claim_end() {
  return !g_end_claimed.exchange(true);
}

int stops_waiting() {
  return g_stops_waiting.load();
}

void count_stop_waiting() {
  g_stops_waiting.fetch_add(1);
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A child process gets no copy of the watching thread: it starts its own
// when it needs one.
void forget_watch_in_child() {
  g_watch_started = false;
}

void start_termination_watch() {
  if (g_watch_started) return;
  g_watch_started = true;
  static const bool reset_registered = pthread_atfork(nullptr, nullptr, forget_watch_in_child) == 0;
  (void)reset_registered;
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    if (current.sa_handler != SIG_IGN) sigaddset(&handled, signal_number);
  }
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  // Detached: it lives as long as the process and never needs joining.
  std::thread(watch, handled).detach();
}

}  // namespace pi0
