#include "driver/checks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pi0 {
namespace {

struct Channel {
  int fd = -1;
  const char* name = nullptr;
};

Channel g_channels[CHANNEL_LAST + 1];
StopFlushHook g_stop_flush = nullptr;

const char* catalogue_template(int number) {
  switch (number) {
    case DIAG_ACCESS_DENIED:
      return "permission to access file denied, unit %d, file %s";
    case DIAG_END_OF_FILE:
      return "end-of-file during read, unit %d, file %s";
    case DIAG_FILE_NOT_FOUND:
      return "file not found, unit %d, file %s";
    case DIAG_OPEN_FAILURE:
      return "open failure, unit %d, file %s";
    case DIAG_WRITE_ERROR:
      return "error during write, unit %d, file %s";
    case DIAG_READ_ERROR:
      return "error during read, unit %d, file %s";
    case DIAG_SYNTAX_ERROR:
      return "list-directed I/O syntax error, unit %d, file %s";
    case DIAG_CONVERSION_ERROR:
      return "input conversion error, unit %d, file %s";
    default:
      return "unknown file failure, unit %d, file %s";
  }
}

// Replaces the first "%d" with the channel number and the first "%s" with the path.
std::string fill_file_template(const char* text, int channel, const std::string& path) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(channel);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += path;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing left to tell anyone
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void block_termination_signals() {
  sigset_t set = TERMINATION_SIGNALS();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  std::string_view cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + std::string(cut);
}

// A demangled name carries its parameter list; the listing wants the routine alone.
std::string routine_name(const char* mangled) {
  if (mangled == nullptr) return "Unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0 && i > 0 && name.compare(0, 8, "operator") != 0) {
      name.resize(i);
      break;
    }
  }
  return name;
}

std::string listing_line(void* address) {
  Dl_info info{};
  std::string image = "Unknown";
  std::string pc = "Unknown";
  std::string routine = "Unknown";
  if (dladdr(address, &info) != 0) {
    if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
      const char* slash = std::strrchr(info.dli_fname, '/');
      image = slash != nullptr ? slash + 1 : info.dli_fname;
    }
    if (info.dli_fbase != nullptr) {
      auto offset =
          reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(offset & 0xFFFFFFFFu));
      pc = hex;
    }
    if (info.dli_sname != nullptr) routine = routine_name(info.dli_sname);
  }
  return pad_right(image, 17) + "  " + pad_right(pc, 8) + "  " + pad_right(routine, 17) + "  " +
         pad_left("Unknown", 10) + "  " + "Unknown" + "\n";
}

}  // namespace

sigset_t TERMINATION_SIGNALS() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string CALL_STACK_LISTING() {
  std::string text = pad_right("Image", 19) + pad_right("PC", 10) + pad_right("Routine", 19) +
                     pad_right("Line", 12) + pad_right("Source", 19) + "\n";
  void* frames[64];
  int count = backtrace(frames, 64);
  // Frame 0 is this routine itself: the listing starts with its caller.
  for (int i = 1; i < count; ++i) text += listing_line(frames[i]);
  return text;
}

std::string FULL_PATH(const char* name) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return name;
  std::string path = cwd;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

std::string INDEX_TEXT(const char* array, int subscript, int32_t value, int32_t lower,
                       int32_t upper) {
  bool below = value < lower;
  std::string text = "fort: (" + std::to_string(below ? 3 : 2) + "): Subscript #" +
                     std::to_string(subscript) + " of the array " + array + " has value " +
                     std::to_string(value);
  if (below) {
    text += " which is less than the lower bound of " + std::to_string(lower);
  } else {
    text += " which is greater than the upper bound of " + std::to_string(upper);
  }
  return text + "\n";
}

std::string FILE_DIAGNOSTIC_TEXT(int number, int channel) {
  const char* name = CHANNEL_FILE(channel);
  return fill_file_template(catalogue_template(number), channel,
                            FULL_PATH(name != nullptr ? name : "Unknown"));
}

void FATAL_STOP(int number, std::string_view message, int os_error) {
  block_termination_signals();
  std::string text;
  // Records held back by the writer go to their files first. Had they been
  // written at once, a refused write would have stopped the run before
  // anything that came later, so a failed flush is what the run reports.
  if (g_stop_flush != nullptr) {
    StopFlushHook hook = g_stop_flush;
    g_stop_flush = nullptr;
    int failed_channel = 0;
    int flush_error = 0;
    if (!hook(&failed_channel, &flush_error)) {
      number = DIAG_WRITE_ERROR;
      os_error = flush_error;
      text = FILE_DIAGNOSTIC_TEXT(DIAG_WRITE_ERROR, failed_channel);
      message = text;
    }
  }
  std::string out;
  if (os_error != 0) out += std::string("forrtl: ") + std::strerror(os_error) + "\n";
  out += "forrtl: severe (" + std::to_string(number) + "): ";
  out += message;
  out += "\n";
  out += CALL_STACK_LISTING();
  write_all(STDERR_FILENO, out.data(), out.size());
  for (int channel = 1; channel <= CHANNEL_LAST; ++channel) CLOSE_CHANNEL(channel);
  _exit(number);
}

void FILE_FAILURE(int number, int channel, int os_error) {
  FATAL_STOP(number, FILE_DIAGNOSTIC_TEXT(number, channel), os_error);
}

void INDEX_FAILURE(const char* array, int subscript, int32_t value, int32_t lower, int32_t upper) {
  FATAL_STOP(DIAG_SUBSCRIPT, INDEX_TEXT(array, subscript, value, lower, upper));
}

int OPEN_CHANNEL(int channel, const char* name, int flags) {
  g_channels[channel].name = name;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    switch (error) {
      case ENOENT:
      case ENOTDIR:
        FILE_FAILURE(DIAG_FILE_NOT_FOUND, channel);
      case EACCES:
      case EPERM:
      case EROFS:
        FILE_FAILURE(DIAG_ACCESS_DENIED, channel);
      default:
        FILE_FAILURE(DIAG_OPEN_FAILURE, channel, error);
    }
  }
  g_channels[channel].fd = fd;
  return fd;
}

void CLOSE_CHANNEL(int channel) {
  if (channel < 1 || channel > CHANNEL_LAST) return;
  if (g_channels[channel].fd >= 0) ::close(g_channels[channel].fd);
  g_channels[channel].fd = -1;
}

const char* CHANNEL_FILE(int channel) {
  if (channel < 1 || channel > CHANNEL_LAST) return nullptr;
  return g_channels[channel].name;
}

void SET_STOP_FLUSH_HOOK(StopFlushHook hook) {
  g_stop_flush = hook;
}

}  // namespace pi0
