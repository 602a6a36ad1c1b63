#pragma once
// The command line of pi0gen: which random numbers a run draws, and for the
// counter-based generator which events of which job it makes. Without
// arguments a run draws the legacy sequence from state 0.
#include <cstdint>
#include <optional>
#include <string>

namespace pi0 {

// Events [first, first + count) of a job, counted from 0.
struct EventRange {
  int64_t first = 0;
  int64_t count = 0;
};

struct Options {
  // The legacy sequence: the stream it starts at.
  uint32_t stream = 0;
  bool stream_chosen = false;  // a run without the option is the plain run of stream 0
  // The counter-based generator (--seed): its seed, the job key, and the
  // events of the job to make (all of the card's NEVENT without --events).
  std::optional<uint64_t> seed;
  uint64_t job = 0;
  std::optional<EventRange> events;
  // The threads of the event loop (--threads N); without the option, the
  // processors this process may run on. The files do not depend on it.
  unsigned threads = 0;  // 0: not given
};

// The most threads a run takes, whatever it is given or finds.
inline constexpr unsigned kMostThreads = 1024;

// Reads the arguments. `--help` and `--version` print and end the process
// with status 0; anything else that is not a valid option prints a usage line
// on standard error and ends it with status 2. Nothing is opened before.
Options parse_options(int argc, char** argv);

// A usage error found once the run card is read (an event range beyond its
// NEVENT): the same line and status as any other usage error, before
// anything is written.
[[noreturn]] void usage_error(const std::string& problem);

}  // namespace pi0
