// Lorentz boosts of four-vectors into and out of the rest frame of a particle.
//
// A four-vector is four doubles in the order (px, py, pz, E): the Cartesian
// momentum components and the energy, all in one unit (MeV and MeV/c in the
// event files of pi0gen). Index 3 is the energy.
//
// The rest frame of a frame vector PF is oriented so that its z axis points
// along the momentum of PF: the vector is first turned by -phi about z and
// then by -theta about y (theta, phi being the polar angle and azimuth of the
// momentum of PF), and then boosted with velocity beta = |p| / E along the new
// z axis. Applied to a copy of PF itself, LORENTZ_DIRECT gives
// (0, 0, 0, sqrt(E^2 - |p|^2)) up to rounding.
//
// Two absolute thresholds, in the unit of the vectors:
//   - |p| of PF <= 1e-9: PF is taken to be at rest, and PV is left unchanged
//     bit for bit (no rotation, no boost).
//   - pT = sqrt(px^2 + py^2) of PF < 1e-5: the azimuth of PF is taken as 0
//     (cos phi = 1, sin phi = 0); the rotation then tilts only in the x-z
//     plane, by the theta given by pz / |p|.
//
// A frame vector that is not time-like has no rest frame. Whenever E > |p|
// does not hold for PF -- E < |p|, E == |p| (massless), E <= 0, and any PF
// with a NaN component -- both routines set all four components of PV to a
// quiet NaN and return. This test comes before the at-rest threshold, so
// (0, 0, 0, 0) and (0, 0, 0, -m) give NaN as well; only a time-like frame at
// rest leaves PV unchanged. Check the result with std::isnan(PV[3]) when PF
// comes from data that may be unphysical.
//
// Every derived quantity, matrix element, product and sum is rounded to
// double on its own in a fixed order (built without fused multiply-add), so the
// results are the same bit for bit on any IEEE machine. Both routines are pure
// functions of their arguments: no state, no allocation, safe to call from
// several threads on distinct PV arrays.
#ifndef PI0_KINEMATICS_LORENTZ_H
#define PI0_KINEMATICS_LORENTZ_H

namespace pi0 {

// Overwrites PV with the same four-vector seen from the rest frame of PF.
// PF is only read, and read in full before PV is written, so PV may be PF.
void LORENTZ_DIRECT(const double PF[4], double PV[4]);

// Undoes LORENTZ_DIRECT for the same PF: PV enters holding a vector in the
// rest frame of PF (with the axes LORENTZ_DIRECT sets up) and leaves holding
// it in the frame in which PF is given. PV may be PF, as above.
void LORENTZ_INVERSE(const double PF[4], double PV[4]);

}  // namespace pi0

#endif  // PI0_KINEMATICS_LORENTZ_H
