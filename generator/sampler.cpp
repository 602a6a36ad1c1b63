#include "generator/sampler.h"

#include <cmath>
#include <string>

#include "driver/numeric.h"
#include "generator/random.h"
#include "xsec/grid.h"

namespace pi0 {

int32_t NX_COUNTS[NX_SIZE];

namespace {

constexpr double E_GAMMA = 5200.0;   // photon energy, MeV
constexpr double PI0_MASS = 134.98;  // MeV
constexpr double E_BIN = 10.0;       // MeV
constexpr double TWOPI = 6.283185;   // the legacy value, for the azimuth and for degrees
constexpr uint32_t DRAW_STEPS = 1u << 24;

double elasticity(double XMIN, float r1) {
  return (1.0 - XMIN) * static_cast<double>(r1) + XMIN;
}

int32_t energy_bin(double X) {
  return TRUNC_TO_INT(E_GAMMA * X / E_BIN + 1.0);
}

// The square of the pion momentum; negative below the pion mass.
double momentum_squared(double X) {
  double E = X * E_GAMMA;
  return E * E - PI0_MASS * PI0_MASS;
}

double elasticity_of_draw(double XMIN, uint32_t k) {
  return elasticity(XMIN, static_cast<float>(k) * 0x1p-24f);
}

// Decides whether any trial can be accepted, from what the draws can reach:
// X is monotone in the elasticity draw, so the reachable energy bins form one
// range, and only cells above the pion mass with a positive value accept
// (a zero or infinite envelope accepts nothing). Returns the range searched.
bool acceptance_possible(const SamplerInput& in, int32_t& first_bin, int32_t& last_bin) {
  uint32_t lowest = 0;
  uint32_t highest = DRAW_STEPS - 1;
  if (1.0 - in.XMIN > 0.0) {
    // Skip the draws below the pion mass: binary search for the first one above.
    if (momentum_squared(elasticity_of_draw(in.XMIN, highest)) < 0.0) {
      first_bin = last_bin = energy_bin(elasticity_of_draw(in.XMIN, highest));
      return false;
    }
    uint32_t below = 0;
    if (momentum_squared(elasticity_of_draw(in.XMIN, 0)) < 0.0) {
      uint32_t above = highest;
      while (above - below > 1) {
        uint32_t middle = below + (above - below) / 2;
        if (momentum_squared(elasticity_of_draw(in.XMIN, middle)) < 0.0) {
          below = middle;
        } else {
          above = middle;
        }
      }
      lowest = above;
    }
    first_bin = energy_bin(elasticity_of_draw(in.XMIN, lowest));
    last_bin = energy_bin(elasticity_of_draw(in.XMIN, highest));
  } else {
    first_bin = energy_bin(elasticity_of_draw(in.XMIN, highest));
    last_bin = energy_bin(elasticity_of_draw(in.XMIN, lowest));
  }
  if (!std::isfinite(in.DSDE_MAX)) return false;
  for (int32_t j = first_bin; j <= last_bin; ++j)
    if (DSDE(in.ITETA, j) > 0.0) return true;
  return false;
}

// The specified loop would never end when nothing can be accepted. The first
// trial's index checks are the first thing that loop would meet, so they keep
// their diagnostic; after them this one stops the run.
void stop_if_nothing_can_be_accepted(const SamplerInput& in, int32_t ISEED) {
  int32_t first_trial_seed = ISEED;
  int32_t first_bin = energy_bin(elasticity(in.XMIN, UNIFORM_DRAW(first_trial_seed)));
  if (first_bin < 1 || first_bin > GRID_BINS || in.ITETA < 1 || in.ITETA > GRID_SLOTS) return;
  int32_t lowest_bin = 0;
  int32_t highest_bin = 0;
  if (acceptance_possible(in, lowest_bin, highest_bin)) return;
  std::string message = "no event can be accepted: DSDE(" + std::to_string(in.ITETA) +
                        ", j) has no positive value above the pion mass for the energy bins j = " +
                        std::to_string(lowest_bin) + " to " + std::to_string(highest_bin) +
                        "; change TETA, XMIN or IPROC and ITARGET on the run card";
  FATAL_STOP(DIAG_NO_EVENT_POSSIBLE, message);
}

}  // namespace

double GENERATE_EVENTS(const SamplerInput& in, int32_t& ISEED, OutputFile& events) {
  if (in.NEVENT < 1) return 0.0;
  stop_if_nothing_can_be_accepted(in, ISEED);

  // Fixed for the whole run: the polar angle and the normalisation.
  const double TETA_RAD = (in.TETA_C * TWOPI) / 360.0;
  const double cos_teta = std::cos(TETA_RAD);
  const double sin_teta = std::sqrt(1.0 - cos_teta * cos_teta);
  const double HNORM = in.SIGMA / (in.DX * static_cast<double>(in.NEVENT));

  for (int32_t event = 1; event <= in.NEVENT; ++event) {
    for (;;) {
      float r1 = UNIFORM_DRAW(ISEED);
      double X = elasticity(in.XMIN, r1);
      int32_t IEBIN = energy_bin(X);
      double F = DSDE(in.ITETA, IEBIN);
      float r2 = UNIFORM_DRAW(ISEED);
      double T = in.DSDE_MAX * static_cast<double>(r2);
      if (!(T < F)) continue;
      // Below the pion mass there is no real momentum: such a trial is
      // rejected, so that no event record ever holds a NaN.
      double p_squared = momentum_squared(X);
      if (p_squared < 0.0) continue;
      double PPI0 = std::sqrt(p_squared);

      float r3 = UNIFORM_DRAW(ISEED);
      double PHI = TWOPI * static_cast<double>(r3);
      double transverse = PPI0 * sin_teta;
      float PX = static_cast<float>(transverse * std::cos(PHI));
      float PY = static_cast<float>(transverse * std::sin(PHI));
      float PZ = static_cast<float>(PPI0 * cos_teta);
      float EPI0 = static_cast<float>(std::sqrt(PPI0 * PPI0 + PI0_MASS * PI0_MASS));

      int32_t IXBIN = ADD_WRAPPING(TRUNC_TO_INT(X / in.DX), 1);
      NX(IXBIN) += 1;
      WRITE_RECORD(events, {SINGLE(PX), SINGLE(PY), SINGLE(PZ), SINGLE(EPI0)});
      break;
    }
  }
  return HNORM;
}

}  // namespace pi0
