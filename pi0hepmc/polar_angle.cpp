#include "pi0hepmc/polar_angle.h"

#include <cmath>
#include <numbers>

#include "pi0hepmc/draws.h"

namespace pi0hepmc {

double spread_polar_angle(uint64_t seed, uint32_t run, uint64_t event, double TETA_C,
                          double DTETA) {
  const pi0::Philox::ctr_type block =
      export_block(seed, static_cast<uint32_t>(event & 0xFFFF'FFFFu),
                   static_cast<uint32_t>(event >> 32), run, kAngleBlocks);
  const uint64_t bits = join(block[0], block[1]) >> 11;
  const double u = static_cast<double>(bits) * 0x1.0p-53;
  return (TETA_C - DTETA) + u * (2.0 * DTETA);
}

double job_polar_angle(uint64_t seed, uint64_t generation_seed, uint64_t job, uint64_t event,
                       double TETA_C, double DTETA) {
  // A job holds at most 2^31 events: its event numbers fit one word.
  const pi0::Philox::ctr_type block = export_block(
      seed ^ generation_seed, static_cast<uint32_t>(event),
      static_cast<uint32_t>(job & 0xFFFF'FFFFu), static_cast<uint32_t>(job >> 32), kJobAngleBlocks);
  const uint64_t bits = join(block[0], block[1]) >> 11;
  const double u = static_cast<double>(bits) * 0x1.0p-53;
  return (TETA_C - DTETA) + u * (2.0 * DTETA);
}

Momentum turn_to_polar_angle(const EventFields& fields, double theta_degrees) {
  const double px = fields[0];
  const double py = fields[1];
  const double pz = fields[2];
  const double p = std::sqrt(px * px + py * py + pz * pz);
  const double transverse = std::hypot(px, py);
  const double theta = theta_degrees * std::numbers::pi / 180.0;
  const double new_transverse = p * std::sin(theta);
  Momentum turned;
  if (transverse > 0) {
    // The azimuth's cosine and sine straight from PX and PY.
    turned.px = new_transverse * (px / transverse);
    turned.py = new_transverse * (py / transverse);
  } else {
    turned.px = new_transverse;
  }
  turned.pz = p * std::cos(theta);
  return turned;
}

}  // namespace pi0hepmc
