#pragma once
// Run-time checks and the one fatal stop that ends a failed run. No routine
// here returns a failure: a failed check writes its diagnostic to standard
// error, saves what the result files hold, closes every channel and ends the
// process with the diagnostic number as exit status.
#include <signal.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pi0 {

// Diagnostic numbers. They are also the exit status of the stopped run.
inline constexpr int DIAG_ACCESS_DENIED = 9;
inline constexpr int DIAG_END_OF_FILE = 24;
inline constexpr int DIAG_FILE_NOT_FOUND = 29;
inline constexpr int DIAG_OPEN_FAILURE = 30;
inline constexpr int DIAG_WRITE_ERROR = 38;
inline constexpr int DIAG_READ_ERROR = 39;
inline constexpr int DIAG_SYNTAX_ERROR = 59;
inline constexpr int DIAG_CONVERSION_ERROR = 64;
// A run whose sampling can never accept an event (zero envelope or no
// positive cell in reach): the event loop would never end.
inline constexpr int DIAG_NO_EVENT_POSSIBLE = 71;
inline constexpr int DIAG_SUBSCRIPT = 408;

// File channels 1..8 of the run.
inline constexpr int CHANNEL_RUN_CARD = 1;
inline constexpr int CHANNEL_D2SDTETADX = 2;
inline constexpr int CHANNEL_PROCESS1_TABLE = 3;
inline constexpr int CHANNEL_WNC = 4;
inline constexpr int CHANNEL_WNI = 5;
inline constexpr int CHANNEL_WNII = 6;
inline constexpr int CHANNEL_DSDTETA = 7;
inline constexpr int CHANNEL_EVENTS = 8;
inline constexpr int CHANNEL_LAST = 8;

[[noreturn]] void FATAL_STOP(int number, std::string_view message, int os_error = 0);

// A failed file operation on a channel: fills the catalogue template with the
// channel number and the full path of the file open on it. 30, 38 and 39
// carry the operating system's error code.
[[noreturn]] void FILE_FAILURE(int number, int channel, int os_error = 0);

[[noreturn]] void INDEX_FAILURE(const char* array, int subscript, int32_t value, int32_t lower,
                                int32_t upper);

// Every access to DSDE, DS and NX goes through this before it touches the element.
inline void CHECK_INDEX(const char* array, int subscript, int32_t value, int32_t lower,
                        int32_t upper) {
  if (value < lower || value > upper) [[unlikely]]
    INDEX_FAILURE(array, subscript, value, lower, upper);
}

// The texts the fatal stop writes, exposed so they can be checked on their own.
std::string INDEX_TEXT(const char* array, int subscript, int32_t value, int32_t lower,
                       int32_t upper);
std::string FILE_DIAGNOSTIC_TEXT(int number, int channel);
std::string CALL_STACK_LISTING();

// Opens an existing file by its plain name on a channel; a missing file, a
// refused access or any other failure stops the run (29, 9, 30).
int OPEN_CHANNEL(int channel, const char* name, int flags);
void CLOSE_CHANNEL(int channel);
// The plain name of the file on a channel, and its full path for diagnostics.
const char* CHANNEL_FILE(int channel);
std::string FULL_PATH(const char* name);

// SIGINT, SIGTERM and SIGHUP: the signals after which the record writer
// still saves what it holds, and which the fatal stop holds back.
sigset_t TERMINATION_SIGNALS();

// The record writer keeps records in buffers; the fatal stop has them written
// before it reports. The hook returns false and names the channel and error
// of a write that failed.
using StopFlushHook = bool (*)(int* failed_channel, int* os_error);
void SET_STOP_FLUSH_HOOK(StopFlushHook hook);

}  // namespace pi0
