#pragma once
// The one fatal stop that ends a failed run. No routine here returns: each
// writes its diagnostic and the call-stack listing to standard error, has the
// result files saved (termination.h), closes every channel and ends the
// process with the diagnostic number as exit status.
#include <string_view>

namespace pi0 {

// os_error, when not 0, is the system's error code; its text comes first.
[[noreturn]] void fatal_stop(int number, std::string_view message, int os_error = 0);

// A failed file operation on a channel: the catalogue text with the channel
// number and the full path of the channel's file.
[[noreturn]] void file_failure(int number, int channel, int os_error = 0);

}  // namespace pi0
