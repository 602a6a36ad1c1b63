#pragma once
// The legacy stream a run directory drew from, found from its first events.
// pi0gen records no random numbers in a run directory, and two runs on one
// legacy stream (two plain runs without --stream, say one of each process)
// draw the same numbers even where their events differ (other XMIN, other
// acceptance). The legacy sequence is known, so the draws behind an event
// can be found again:
//
// an accepted trial draws r1 (the elasticity: EPI0 = X * E_GAMMA with
// X = (1 - XMIN) r1 + XMIN), r2 (the acceptance) and r3 (the azimuth
// 6.283185 r3), three states of the congruential generator in a row. Each
// r1 whose energy lies within the written digits of EPI0, with each of the
// 256 states of its top 24 bits, is followed two steps on: where that
// state's draw gives the event's azimuth (within 1e-5 rad), the following
// events of the run's print must be found in turn (each at some later
// trial, within 2^19 trials). A chain through the run's first events (at
// least two) places the run on the cycle: the position n of its first
// state (the cycle's states counted from state 0, found bit by bit, since
// the low b bits of a state repeat every 2^b steps) is n = K * 2^24 +
// offset, and a run that starts a stream has its first event within the
// first 2^20 draws of it: stream K.
//
// For a run that did not draw from the legacy sequence (the counter-based
// generator), a false chain through two events needs the first event's
// azimuth (about 0.3 candidates per run by chance) and then the second
// event's energy and azimuth at once within 2^19 trials (below 4e-5), and
// the start of a stream (2.4e-4): below 3e-9 per run, far less with more
// events.
#include <cstdint>
#include <optional>

#include "pi0hepmc/run_files.h"

namespace pi0hepmc {

// Events of a run's print used to find its stream, at least two.
inline constexpr size_t kStreamChainEvents = 4;

// The legacy stream of a run, found from its first events; none when the
// run has fewer than two events or its events are not those of a stream's
// start.
std::optional<uint32_t> legacy_stream_of(const RunSummary& run);

}  // namespace pi0hepmc
