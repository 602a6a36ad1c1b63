#pragma once
// The diagnostics of a failed run: their numbers and the texts they print.
// Every diagnostic is severe and ends the run; its number is also the exit
// status. Nothing here ends the process: see fatal_stop.h.
#include <cstdint>
#include <string>
#include <string_view>

namespace pi0 {

inline constexpr int kDiagAccessDenied = 9;
inline constexpr int kDiagEndOfFile = 24;
inline constexpr int kDiagFileNotFound = 29;
inline constexpr int kDiagOpenFailure = 30;
inline constexpr int kDiagWriteError = 38;
// Memory ran out (the endless record of an input that never ends a line, for one).
inline constexpr int kDiagOutOfMemory = 41;
// A result file that another run holds open: two runs in one working
// directory would otherwise write into each other's files.
inline constexpr int kDiagFileInUse = 43;
inline constexpr int kDiagReadError = 39;
inline constexpr int kDiagSyntaxError = 59;
inline constexpr int kDiagConversionError = 64;
// A run whose sampling can never accept an event: without it the event loop
// would never end.
inline constexpr int kDiagNoEventPossible = 71;
inline constexpr int kDiagSubscript = 408;

// "unit N, file PATH" diagnostics: the catalogue template of a file
// diagnostic filled with the channel number and the file's full path.
std::string file_diagnostic_text(int number, int channel, std::string_view path);

// The text of a failed index check, ending in its own line feed.
std::string index_text(std::string_view array, int subscript, int32_t value, int32_t lower,
                       int32_t upper);

// What the fatal stop writes before the call-stack listing: the system's
// description of os_error on a line of its own (when os_error is not 0),
// then the severe line with the number and the message.
std::string diagnostic_lines(int number, std::string_view message, int os_error);

}  // namespace pi0
