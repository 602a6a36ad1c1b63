#pragma once
// The call-stack listing that follows a diagnostic: a header of five column
// titles, then one line per active routine, innermost first.
#include <cstdint>
#include <optional>
#include <string>

namespace pi0 {

// What is known of one active routine; an empty text or no value is shown
// as "Unknown".
struct ListingFrame {
  std::string image;            // file name of the executable or library
  std::optional<uint32_t> pc;   // code address, as an offset in the image
  std::string routine;          // the routine's name, without parameters
  std::optional<int32_t> line;  // source line
  std::string source;           // source file name
};

std::string listing_header();
std::string listing_line(const ListingFrame& frame);

// The listing of the routines active in the caller, starting with the caller.
std::string call_stack_listing();

}  // namespace pi0
