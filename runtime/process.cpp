#include "runtime/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "runtime/diagnostics.h"
#include "runtime/fatal_stop.h"
#include "runtime/termination.h"

namespace pi0 {
namespace {

// Given back when memory runs out, so that the fatal stop has room to work.
constexpr size_t kReserveBytes = size_t{1} << 20;
void* g_reserve = nullptr;

void on_out_of_memory() {
  std::free(g_reserve);
  g_reserve = nullptr;
  // A second failure inside the fatal stop throws instead of recursing.
  std::set_new_handler(nullptr);
  fatal_stop(kDiagOutOfMemory, "insufficient virtual memory");
}

void occupy_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open takes the lowest free descriptor, which is this one.
    if (opened != fd && opened >= 0) close(opened);
  }
}

}  // namespace

void prepare_process() {
  occupy_standard_descriptors();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  g_reserve = std::malloc(kReserveBytes);
  std::set_new_handler(on_out_of_memory);
  // Without its watching thread a signal could end the run inside a record:
  // a run that cannot start it stops before it opens anything.
  if (const int error = start_termination_watch(); error != 0)
    fatal_stop(kDiagOutOfMemory, "insufficient virtual memory", error);
}

}  // namespace pi0
