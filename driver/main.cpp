// pi0gen: takes no arguments and reads nothing from the console or the
// environment; everything comes from the files of the working directory.
#include "driver/run.h"

int main() {
  return pi0::RUN();
}
