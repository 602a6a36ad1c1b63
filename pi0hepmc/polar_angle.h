#pragma once
// The polar angle of a pion spread across its angle bin. The generator puts
// every pion of a run at the centre TETA_C of its bin; the grid is constant
// inside each angle bin, so dsigma/dtheta is flat across the bin and the
// pions of the bin are spread evenly in theta over [TETA_C - DTETA,
// TETA_C + DTETA]. Each pion is turned to its new polar angle keeping its
// energy, the magnitude of its momentum and its azimuth.
//
// The angle of event i (from 0) of run r (from 0, in the order of the
// export) comes from the Philox block (i mod 2^32, i div 2^32, r,
// kAngleBlocks) under the seed: 53 bits of its first two words make u in
// [0, 1), and theta = (TETA_C - DTETA) + u * (2 * DTETA) degrees.
#include <cstdint>

#include "pi0hepmc/events_file.h"

namespace pi0hepmc {

struct Momentum {
  double px = 0;
  double py = 0;
  double pz = 0;
};

// The polar angle (degrees) for event `event` of run `run`.
double spread_polar_angle(uint64_t seed, uint32_t run, uint64_t event, double TETA_C, double DTETA);

// The momentum of `fields` (PX, PY, PZ as written) turned to the polar angle
// `theta_degrees`: |p| = sqrt(PX^2 + PY^2 + PZ^2) and the azimuth of (PX, PY)
// kept.
Momentum turn_to_polar_angle(const EventFields& fields, double theta_degrees);

}  // namespace pi0hepmc
