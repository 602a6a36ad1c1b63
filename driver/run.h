#pragma once
// One run of the generator, from the run card in the working directory to
// the three result files. Returns the exit status of a normal end (0); every
// failure ends the process through the fatal stop instead.
#include "driver/options.h"

namespace pi0 {

int run(const Options& options);

}  // namespace pi0
