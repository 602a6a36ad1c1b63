#include "kinematics/lorentz.h"

#include <cmath>
#include <limits>

namespace pi0 {
namespace {

// Below this |p| the frame is taken to be at rest: the direction of the
// momentum is noise, and a boost of that size does not change a double.
constexpr double kRestMomentum = 1e-9;
// Below this pT the azimuth px / pT, py / pT is too poorly determined to use.
constexpr double kSmallestTransverseMomentum = 1e-5;

enum class FrameState { kNotTimeLike, kAtRest, kMoving };

// What both boosts need to know about the frame vector. The angles are only
// formed for a moving frame.
struct RestFrame {
  FrameState state = FrameState::kNotTimeLike;
  double gamma = 0.0;
  double beta_gamma = 0.0;
  double cos_theta = 0.0;
  double sin_theta = 0.0;
  double cos_phi = 0.0;
  double sin_phi = 0.0;
};

// Every quantity is rounded to double when formed, in this order, so that
// both boosts of the same frame use exactly the same numbers.
RestFrame rest_frame_of(const double PF[4]) {
  const double px = PF[0];
  const double py = PF[1];
  const double pz = PF[2];
  const double energy = PF[3];

  RestFrame frame;
  const double pt_squared = px * px + py * py;
  const double pt = std::sqrt(pt_squared);
  const double momentum = std::sqrt(pz * pz + pt_squared);

  // Written so that a NaN anywhere in PF also fails. Past this point
  // energy > momentum >= 0, hence beta < 1 even after rounding, and none of
  // the divisions below can be by zero.
  if (!(energy > momentum)) return frame;

  const double beta = momentum / energy;
  frame.gamma = 1.0 / std::sqrt(1.0 - beta * beta);
  frame.beta_gamma = beta * frame.gamma;

  if (momentum <= kRestMomentum) {
    frame.state = FrameState::kAtRest;
    return frame;
  }
  frame.state = FrameState::kMoving;
  frame.cos_theta = pz / momentum;
  frame.sin_theta = std::sqrt(1.0 - frame.cos_theta * frame.cos_theta);
  if (pt < kSmallestTransverseMomentum) {
    frame.cos_phi = 1.0;
    frame.sin_phi = 0.0;
  } else {
    frame.cos_phi = px / pt;
    frame.sin_phi = py / pt;
  }
  return frame;
}

// A result that cannot be mistaken for a four-vector.
void mark_meaningless(double PV[4]) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  PV[0] = nan;
  PV[1] = nan;
  PV[2] = nan;
  PV[3] = nan;
}

}  // namespace

void LORENTZ_DIRECT(const double PF[4], double PV[4]) {
  const RestFrame f = rest_frame_of(PF);
  if (f.state == FrameState::kNotTimeLike) {
    mark_meaningless(PV);
    return;
  }
  if (f.state == FrameState::kAtRest) return;

  const double a11 = f.cos_theta * f.cos_phi;
  const double a12 = f.cos_theta * f.sin_phi;
  const double a13 = -f.sin_theta;
  const double a21 = -f.sin_phi;
  const double a22 = f.cos_phi;
  const double a31 = (f.gamma * f.sin_theta) * f.cos_phi;
  const double a32 = (f.gamma * f.sin_theta) * f.sin_phi;
  const double a33 = f.gamma * f.cos_theta;
  const double a34 = -f.beta_gamma;
  const double a41 = (-f.beta_gamma * f.sin_theta) * f.cos_phi;
  const double a42 = (-f.beta_gamma * f.sin_theta) * f.sin_phi;
  const double a43 = -f.beta_gamma * f.cos_theta;
  const double a44 = f.gamma;

  const double px = PV[0];
  const double py = PV[1];
  const double pz = PV[2];
  const double energy = PV[3];
  // The zero elements a14, a23, a24 are left out of the sums rather than
  // multiplied: 0 * inf would otherwise turn a finite component into NaN.
  const double new_px = a11 * px + a12 * py + a13 * pz;
  const double new_py = a21 * px + a22 * py;
  const double new_pz = a31 * px + a32 * py + a33 * pz + a34 * energy;
  const double new_energy = a41 * px + a42 * py + a43 * pz + a44 * energy;
  PV[0] = new_px;
  PV[1] = new_py;
  PV[2] = new_pz;
  PV[3] = new_energy;
}

void LORENTZ_INVERSE(const double PF[4], double PV[4]) {
  const RestFrame f = rest_frame_of(PF);
  if (f.state == FrameState::kNotTimeLike) {
    mark_meaningless(PV);
    return;
  }
  if (f.state == FrameState::kAtRest) return;

  const double b11 = f.cos_theta * f.cos_phi;
  const double b12 = -f.sin_phi;
  const double b13 = (f.gamma * f.sin_theta) * f.cos_phi;
  const double b14 = (f.beta_gamma * f.sin_theta) * f.cos_phi;
  const double b21 = f.cos_theta * f.sin_phi;
  const double b22 = f.cos_phi;
  const double b23 = (f.gamma * f.sin_theta) * f.sin_phi;
  const double b24 = (f.beta_gamma * f.sin_theta) * f.sin_phi;
  const double b31 = -f.sin_theta;
  const double b33 = f.gamma * f.cos_theta;
  const double b34 = f.beta_gamma * f.cos_theta;
  const double b43 = f.beta_gamma;
  const double b44 = f.gamma;

  const double px = PV[0];
  const double py = PV[1];
  const double pz = PV[2];
  const double energy = PV[3];
  // The zero elements b32, b41, b42 are left out, as in the direct boost.
  const double new_px = b11 * px + b12 * py + b13 * pz + b14 * energy;
  const double new_py = b21 * px + b22 * py + b23 * pz + b24 * energy;
  const double new_pz = b31 * px + b33 * pz + b34 * energy;
  const double new_energy = b43 * pz + b44 * energy;
  PV[0] = new_px;
  PV[1] = new_py;
  PV[2] = new_pz;
  PV[3] = new_energy;
}

}  // namespace pi0
