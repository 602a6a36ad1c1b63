#include "runtime/call_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pi0 {
namespace {

constexpr std::string_view kUnknown = "Unknown";

std::string pad_right(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::string pad_left(std::string_view text, size_t width) {
  std::string_view cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + std::string(cut);
}

std::string_view or_unknown(const std::string& text) {
  return text.empty() ? kUnknown : std::string_view(text);
}

// A demangled name carries its parameter list; the listing shows the routine alone.
std::string routine_name(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : symbol;
  std::free(demangled);
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0 && i > 0 && name.compare(0, 8, "operator") != 0) {
      name.resize(i);
      break;
    }
  }
  return name;
}

// The dynamic linker knows the image and the nearest exported symbol of an
// address; line numbers and source files would need debug information.
ListingFrame describe(void* address) {
  ListingFrame frame;
  Dl_info info{};
  if (dladdr(address, &info) == 0) return frame;
  if (info.dli_fname != nullptr) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    frame.image = slash != nullptr ? slash + 1 : info.dli_fname;
  }
  if (info.dli_fbase != nullptr) {
    const auto offset =
        reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    frame.pc = static_cast<uint32_t>(offset & 0xFFFF'FFFFu);
  }
  if (info.dli_sname != nullptr) frame.routine = routine_name(info.dli_sname);
  return frame;
}

}  // namespace

std::string listing_header() {
  return pad_right("Image", 19) + pad_right("PC", 10) + pad_right("Routine", 19) +
         pad_right("Line", 12) + pad_right("Source", 19) + "\n";
}

std::string listing_line(const ListingFrame& frame) {
  std::string pc(kUnknown);
  if (frame.pc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", *frame.pc);
    pc = hex;
  }
  const std::string line = frame.line ? std::to_string(*frame.line) : std::string(kUnknown);
  return pad_right(or_unknown(frame.image), 17) + "  " + pad_right(pc, 8) + "  " +
         pad_right(or_unknown(frame.routine), 17) + "  " + pad_left(line, 10) + "  " +
         std::string(or_unknown(frame.source)) + "\n";
}

std::string call_stack_listing() {
  std::string text = listing_header();
  void* frames[64];
  const int count = backtrace(frames, 64);
  // Frame 0 is this routine itself: the listing starts with its caller.
  for (int i = 1; i < count; ++i) text += listing_line(describe(frames[i]));
  return text;
}

}  // namespace pi0
