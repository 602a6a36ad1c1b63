#include "runtime/fatal_stop.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "runtime/call_stack.h"
#include "runtime/channels.h"
#include "runtime/checks.h"
#include "runtime/diagnostics.h"
#include "runtime/termination.h"

namespace pi0 {
namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing left to tell anyone
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void fatal_stop(int number, std::string_view message, int os_error) {
  // Another thread already ending the run finishes that on its own. A
  // failure met by this thread while it ends the run (a refused write of the
  // records it saves) takes over: it is what the run reports.
  thread_local bool ending_here = false;
  if (!ending_here && !claim_end()) {
    count_stop_waiting();
    for (;;) pause();
  }
  ending_here = true;
  // Records held back go to their files first. Had they been written at
  // once, a refused write would have stopped the run before anything that
  // came later, so a failed save is what the run reports.
  std::string save_failure;
  int failed_channel = 0;
  int save_error = 0;
  if (!run_end_hooks(EndCause::kFatalStop, &failed_channel, &save_error)) {
    number = kDiagWriteError;
    os_error = save_error;
    save_failure =
        file_diagnostic_text(kDiagWriteError, failed_channel, channel_path(failed_channel));
    message = save_failure;
  }
  std::string text = diagnostic_lines(number, message, os_error);
  text += call_stack_listing();
  write_all(STDERR_FILENO, text.data(), text.size());
  close_all_channels();
  _exit(number);
}

void file_failure(int number, int channel, int os_error) {
  fatal_stop(number, file_diagnostic_text(number, channel, channel_path(channel)), os_error);
}

void index_failure(const char* array, int subscript, int32_t value, int32_t lower, int32_t upper) {
  fatal_stop(kDiagSubscript, index_text(array, subscript, value, lower, upper));
}

}  // namespace pi0
