#include "runtime/termination.h"

#include <errno.h>

#include <atomic>

namespace pi0 {
namespace {

std::atomic<SaveHook> g_save_hook{nullptr};
bool g_handlers_installed = false;

void on_termination_signal(int signal_number) {
  const int saved_errno = errno;
  int failed_channel = 0;
  int os_error = 0;
  run_save_hook(&failed_channel, &os_error);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  errno = saved_errno;
  raise(signal_number);
}

}  // namespace

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void set_save_hook(SaveHook hook) {
  g_save_hook.store(hook);
}

bool run_save_hook(int* failed_channel, int* os_error) {
  // Taken out first, so that the hook runs at most once.
  SaveHook hook = g_save_hook.exchange(nullptr);
  return hook == nullptr || hook(failed_channel, os_error);
}

void install_termination_handlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_mask = termination_signals();
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

}  // namespace pi0
