#pragma once
// The command line of pi0gen. Without arguments a run starts its random
// sequence at state 0; `--stream K` starts it at stream K instead.
#include <cstdint>

namespace pi0 {

struct Options {
  uint32_t stream = 0;
  bool stream_chosen = false;  // a run without the option is the plain run of stream 0
};

// Reads the arguments. `--help` and `--version` print and end the process
// with status 0; anything else that is not a valid option prints a usage line
// on standard error and ends it with status 2. Nothing is opened before.
Options parse_options(int argc, char** argv);

}  // namespace pi0
