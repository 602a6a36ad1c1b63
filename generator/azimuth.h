#pragma once
// Sine and cosine of the azimuth PHI = TWOPI * r3 of an event, bit for bit
// the values of std::sin(PHI) and std::cos(PHI), in fewer dependent steps:
// less time where the result is waited for, as in the event loop.
//
// r3 is a draw of the uniform source, k * 2^-24 with k < 2^24, so PHI takes
// only 2^24 values. Each result is formed in double-double arithmetic from a
// table over the high bits of k and returned only when its error bound, with
// a margin for the library's own rounding, shows that rounding to double
// gives the library's value; otherwise, and for any r3 off that grid, the
// library is called. tools/verify_azimuth checks all 2^24 values of k
// against the library.
#include <cstdint>

namespace pi0 {

struct AzimuthSinCos {
  double sin_phi;
  double cos_phi;
};

// == {std::sin(PHI), std::cos(PHI)}, PHI = 6.283185 * double(r3)
AzimuthSinCos azimuth_sin_cos(float r3);

// How a result was obtained, for the verifier: a bit for each of sine and
// cosine that came from the library.
inline constexpr unsigned kSineFromLibrary = 1;
inline constexpr unsigned kCosineFromLibrary = 2;
AzimuthSinCos azimuth_sin_cos(float r3, unsigned& from_library);

}  // namespace pi0
