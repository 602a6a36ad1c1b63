#pragma once
// Event records computed the plain way, as the expectation that a run's
// events.dat is checked against: one event after another on one thread,
// every draw taken straight from its source (the congruential step itself,
// or the Philox blocks of the Random123 library one by one), every trial
// computed without the run's lookups, and every record laid out by the
// record writer's general statement of four single-precision items. None of
// it shares code with the event loop, its samplers, its batches of blocks or
// its fast event record; tests/golden (recomputed by tools/verify-golden, an
// implementation of its own) pins the reference itself.
#include <cstdint>
#include <functional>
#include <string>

namespace pi0test {

// What the events of a run depend on besides their random numbers.
struct ReferenceCard {
  double XMIN = 0.0;
  double TETA_C = 0.0;
  // DSDE(ITETA, j) at the run's angle slot, for the energy bins j = 1..1000.
  std::function<double(int j)> cell;
};

// Where the draws come from: the legacy sequence from a state, or the
// counter-based generator under a seed and a job key.
struct ReferenceSource {
  bool counter = false;
  uint32_t state = 0;  // legacy: the state before the first draw
  uint64_t seed = 0;
  uint64_t job = 0;
};

// The records of events [first, first + count) of the run, each laid out as
// a statement of its four values with CR LF. A legacy run always starts at
// its first event (first must be 0).
std::string reference_event_records(const ReferenceCard& card, const ReferenceSource& source,
                                    int64_t first, int64_t count);

}  // namespace pi0test
