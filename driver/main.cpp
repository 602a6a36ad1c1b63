// pi0gen: one run in the working directory. Apart from the stream option it
// reads nothing from the command line, the console or the environment.
#include "driver/options.h"
#include "driver/run.h"
#include "runtime/process.h"

int main(int argc, char** argv) {
  pi0::prepare_process();
  return pi0::run(pi0::parse_options(argc, argv));
}
