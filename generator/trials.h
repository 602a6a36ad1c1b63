#pragma once
// The accept/reject trials of one event, shared by both random sources: the
// elasticity draw, the grid cell, the acceptance draw, and for an accepted
// trial the azimuth draw and the pion's four-momentum at the polar angle of
// the run. The draws come from a source that hands out 24-bit integers k
// (the draw is k * 2^-24): the legacy sequence, or the counter-based draws
// of one event.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "generator/histogram.h"
#include "generator/random.h"
#include "runtime/checks.h"
#include "runtime/failure.h"
#include "textio/results.h"
#include "xsec/grid.h"
#include "xsec/integrals.h"
#include "xsec/model.h"
#include "xsec/run_card.h"

namespace pi0 {

inline double elasticity(double XMIN, float r1) {
  return (1.0 - XMIN) * static_cast<double>(r1) + XMIN;
}

// The square of the pion momentum; negative below the pion mass.
inline double momentum_squared(double X) {
  const double E = X * E_GAMMA;
  return E * E - PI0_MASS * PI0_MASS;
}

// The grid cell of a trial, looked up from its elasticity draw. X, and with
// it the energy bin, is monotone in the draw (each step of both is a
// rounding of a monotone operation), so a block of draws whose first and
// last fall into one bin lies in that bin entirely: the cell of such a block
// is checked once and then looked up. Blocks that straddle a bin edge, or
// reach a bin outside the grid, are computed trial by trial with their index
// checks, exactly as without the lookup.
inline constexpr int kLookupBits = 12;
inline constexpr int kLookupShift = 24 - kLookupBits;  // from a draw's k to its block

struct CellLookup {
  int16_t bin[1 << kLookupBits] = {};  // the block's energy bin; 0: compute it
  const double* row = nullptr;         // DSDE(ITETA, j) at row[j - 1]
};

void fill_cell_lookup(CellLookup& lookup, double XMIN, int32_t ITETA);

// What every trial of a run shares.
struct TrialSetup {
  double XMIN = 0.0;
  double DX = 0.0;
  double DSDE_MAX = 0.0;
  int32_t ITETA = 0;
  double cos_teta = 0.0;  // of the polar angle TETA_C
  double sin_teta = 0.0;  // from the cosine, never from a sine call
  const CellLookup* lookup = nullptr;
};

TrialSetup trial_setup(const RunCard& card, const AngleBin& bin, const EnergyIntegrals& sums,
                       const CellLookup& lookup);

// How the trials of an event ended.
enum class EventEnd {
  kAccepted,
  kIndexFailure,    // a grid access outside DSDE: the run stops at this trial
  kDrawsExhausted,  // the counter-based draws of the event ran out
  kStopped,         // a stop was requested while the event was still rejected
};

// An index check that failed, kept to stop the run with it later, in order.
struct IndexFault {
  int subscript = 0;
  int32_t value = 0;
  int32_t lower = 0;
  int32_t upper = 0;
};

// The cell DSDE(ITETA, IEBIN) of a trial, its two indices checked in the
// order of every grid access (the energy bin first).
inline std::optional<IndexFault> cell_fault(int32_t ITETA, int32_t IEBIN) {
  if (IEBIN < 1 || IEBIN > kGridBins) return IndexFault{2, IEBIN, 1, kGridBins};
  if (ITETA < 1 || ITETA > kGridSlots) return IndexFault{1, ITETA, 1, kGridSlots};
  return std::nullopt;
}

// An event may take billions of trials: a stop request is looked at every
// this many, a few microseconds apart.
inline constexpr uint64_t kTrialsBetweenStopChecks = 4096;

// Repeats trials until one is accepted, and lays out its event record and
// its X bin. A failing index check ends the event with kIndexFailure and
// the fault, for the writer to stop the run when the event's turn comes;
// nothing here ends the run.
template <class Draws>
inline EventEnd sample_event(const TrialSetup& setup, Draws& draws, EventRecord& record,
                             int32_t& IXBIN, IndexFault& fault, uint64_t& trials,
                             const std::atomic<bool>& stop) {
  for (;;) {
    if (++trials % kTrialsBetweenStopChecks == 0 && stop.load(std::memory_order_relaxed))
        [[unlikely]]
      return EventEnd::kStopped;
    const uint32_t k1 = draws.next_k();
    const float r1 = draw_value(k1);
    const int16_t cell = setup.lookup->bin[k1 >> kLookupShift];
    double F;
    if (cell != 0) {
      F = setup.lookup->row[cell - 1];
    } else {
      const int32_t IEBIN = energy_bin(elasticity(setup.XMIN, r1));
      if (const std::optional<IndexFault> failed = cell_fault(setup.ITETA, IEBIN)) {
        fault = *failed;
        return EventEnd::kIndexFailure;
      }
      F = dsde_cells[setup.ITETA - 1][IEBIN - 1];
    }
    const float r2 = draw_value(draws.next_k());
    const double T = setup.DSDE_MAX * static_cast<double>(r2);
    if (!(T < F)) {
      if (draws.exhausted()) return EventEnd::kDrawsExhausted;
      continue;
    }
    const double X = elasticity(setup.XMIN, r1);
    // Below the pion mass there is no real momentum: such a trial is
    // rejected, so that no event record ever holds a NaN.
    const double p_squared = momentum_squared(X);
    if (p_squared < 0.0) {
      if (draws.exhausted()) return EventEnd::kDrawsExhausted;
      continue;
    }
    const double PPI0 = std::sqrt(p_squared);
    const float r3 = draw_value(draws.next_k());
    const double PHI = TWOPI * static_cast<double>(r3);
    const double transverse = PPI0 * setup.sin_teta;
    record.PX = static_cast<float>(transverse * std::cos(PHI));
    record.PY = static_cast<float>(transverse * std::sin(PHI));
    record.PZ = static_cast<float>(PPI0 * setup.cos_teta);
    record.EPI0 = static_cast<float>(std::sqrt(PPI0 * PPI0 + PI0_MASS * PI0_MASS));
    IXBIN = x_bin(X, setup.DX);
    return EventEnd::kAccepted;
  }
}

// The draws of the legacy sequence, one stream for the whole run.
class LegacyDraws {
 public:
  explicit LegacyDraws(int32_t& ISEED) : ISEED_(ISEED) {}
  uint32_t next_k() { return next_draw_k(ISEED_); }
  static constexpr bool exhausted() { return false; }

 private:
  int32_t& ISEED_;
};

// When nothing can be accepted the loop would never end. The first trial's
// index checks are the first thing the loop would meet, so they keep their
// diagnostic; so does any trial whose energy bin lies outside the grid, which
// the loop meets in its own time. Otherwise this failure ends the loop
// before it starts. `first_k` is the first trial's elasticity draw.
std::optional<Failure> nothing_can_be_accepted(double XMIN, int32_t ITETA,
                                               const EnergyIntegrals& sums, uint32_t first_k);

}  // namespace pi0
