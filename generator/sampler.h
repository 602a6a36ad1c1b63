#pragma once
// The event sampler: accept/reject sampling of the pion elasticity
// X = E_pi / E_gamma against the grid row DSDE(ITETA, .), the pion
// four-momentum at the polar angle TETA_C with a uniform azimuth, and the X
// histogram NX; the events come from one of the two sources of random
// numbers and pass through the one event loop (event_loop.h).
#include <cstdint>
#include <variant>

#include "generator/counter_random.h"
#include "generator/event_loop.h"
#include "textio/writer.h"
#include "xsec/integrals.h"
#include "xsec/run_card.h"

namespace pi0 {

// The legacy sequence: the run's NEVENT events from the state ISEED on.
struct LegacyRun {
  int32_t ISEED = 0;
  int64_t count = 0;
};

// The counter-based generator: events [first, first + count) of the job
// `key.job` under the seed `key.seed`, counted from 0.
struct CounterRun {
  CounterKey key;
  int64_t first = 0;
  int64_t count = 0;
};

using EventsToMake = std::variant<LegacyRun, CounterRun>;

// What the event loop leaves besides its records and the histogram.
struct EventLoopResult {
  LoopEnd end;
  // SIGMA / (DX * count): the events made stand for SIGMA whatever their
  // number; 0.0 when no event was asked for.
  double HNORM = 0.0;
  uint64_t draws = 0;  // taken from the random source: two per trial, one more per event
};

// Generates the events on `threads` threads and writes them to `events`,
// each counted in NX. A run in which no trial could ever be accepted fails
// before its first trial with kDiagNoEventPossible instead of looping for
// ever; the loop's other ends are those of EventLoop::run.
EventLoopResult generate_events(const RunCard& card, const AngleBin& bin,
                                const EnergyIntegrals& sums, const EventsToMake& what,
                                OutputFile& events, unsigned threads);

// The processors this process may run on, at least 1.
unsigned available_processors();

}  // namespace pi0
