#pragma once
// The polar angle of a pion spread across its angle bin. The generator puts
// every pion of a run at the centre TETA_C of its bin; the grid is constant
// inside each angle bin, so dsigma/dtheta is flat across the bin and the
// pions of the bin are spread evenly in theta over [TETA_C - DTETA,
// TETA_C + DTETA]. Each pion is turned to its new polar angle keeping its
// energy, the magnitude of its momentum and its azimuth.
//
// The angle of event i of a job of the counter-based generator (i its
// number in the whole job, from 0; the job of generation seed G and key J)
// comes from the Philox block (i, J mod 2^32, J div 2^32, kJobAngleBlocks)
// under the key of S xor G, S the export's seed: it depends on the event's
// identity alone, so a bin cut into parts gets the angles of the bin run
// whole, and two jobs of one key under different seeds other angles. The
// angle of event i (from 0) of any other run r (from 0, in the order of the
// export) comes from the block (i mod 2^32, i div 2^32, r, kAngleBlocks)
// under S. 53 bits of the block's first two words make u in [0, 1), and
// theta = (TETA_C - DTETA) + u * (2 * DTETA) degrees.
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

// The polar angle (degrees) for event `event` (its number in the whole job)
// of the job `job` of generation seed `generation_seed`.
double job_polar_angle(uint64_t seed, uint64_t generation_seed, uint64_t job, uint64_t event,
                       double TETA_C, double DTETA);

// The momentum of `fields` (PX, PY, PZ as written) turned to the polar angle
// `theta_degrees`: |p| = sqrt(PX^2 + PY^2 + PZ^2) and the azimuth of (PX, PY)
// kept.
Momentum turn_to_polar_angle(const EventFields& fields, double theta_degrees);

}  // namespace pi0hepmc
