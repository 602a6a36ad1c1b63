// The fatal stop; what happens around it is described in termination.h.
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
  // Another thread already ending the run finishes that on its own. A stop
  // met again by this thread while it ends the run goes on with that end.
  thread_local bool ending_here = false;
  if (!ending_here && !claim_end()) wait_for_the_end();
  ending_here = true;
  // Records held back go to their files first; a refused save is what the
  // run reports.
  Failure save_failure;
  const Status saved = run_end_hooks(EndCause::kFatalStop);
  if (!saved.ok()) {
    save_failure = describe(saved.failure());
    number = save_failure.number;
    message = save_failure.message;
    os_error = save_failure.os_error;
  }
  std::string text = diagnostic_lines(number, message, os_error);
  text += call_stack_listing();
  write_all(STDERR_FILENO, text.data(), text.size());
  close_all_channels();
  _exit(number);
}

void fatal_stop(const Failure& failure) {
  fatal_stop(failure.number, failure.message, failure.os_error);
}

void file_failure(int number, int channel, int os_error) {
  file_failure(FileFailure{number, channel, os_error});
}

void file_failure(const FileFailure& failure) {
  fatal_stop(describe(failure));
}

void index_failure(const char* array, int subscript, int32_t value, int32_t lower, int32_t upper) {
  fatal_stop(kDiagSubscript, index_text(array, subscript, value, lower, upper));
}

}  // namespace pi0
