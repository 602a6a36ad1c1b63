#pragma once
// Small deterministic cross-section tables for end-to-end runs. Each value is
// a short decimal, so the grid a run builds from them is known exactly.
#include <string>

#include "tests/harness.h"

namespace pi0test {

// Carbon incoherent: slot s = (r-1)/43 + 1, energy point e = (r-1)%43 + 1.
inline double nic_value(int r) {
  int s = (r - 1) / 43 + 1;
  int e = (r - 1) % 43 + 1;
  return e < 10 ? 0.0 : (e % 13 + 1) * 0.125 / s;
}

// Lead incoherent: angle bin k = (r-1)/43 + 1.
inline double nipb_value(int r) {
  int k = (r - 1) / 43 + 1;
  int e = (r - 1) % 43 + 1;
  return (e * e % 17) * 0.01 * (11 - k);
}

// Omega decay: angle bin k = (r-1)/1000 + 1, energy bin j = (r-1)%1000 + 1;
// nothing at or below the pion mass (bins up to 14).
inline double wnc_value(int r) {
  int j = (r - 1) % 1000 + 1;
  return j > 14 && j < 540 ? 0.001 * (j * 7 % 23) : 0.0;
}
inline double wni_value(int r) {
  int k = (r - 1) / 1000 + 1;
  int j = (r - 1) % 1000 + 1;
  return j > 14 && j < 530 ? 0.002 * (k % 3 + 1) : 0.0;
}
inline double wnii_value(int r) {
  int j = (r - 1) % 1000 + 1;
  return j > 300 && j < 525 ? 0.0005 * (j % 5) : 0.0;
}

// Writes the tables of a selection pair into the working directory.
inline void write_tables(const WorkDir& dir, int iproc, int itarget) {
  if (iproc == 1 && itarget == 1) dir.write("NIC.dat", table(2150, nic_value));
  if (iproc == 1 && itarget == 2) dir.write("NIPb.dat", table(430, nipb_value));
  if (iproc == 2) {
    std::string suffix = itarget == 1 ? "_C.dat" : "_Pb.dat";
    dir.write("WNC" + suffix, table(10000, wnc_value));
    dir.write("WNI" + suffix, table(10000, wni_value));
    dir.write("WNII" + suffix, table(10000, wnii_value));
  }
}

// The grid cell DSDE(s, j) these tables give, computed here independently
// of the loader.
inline double fixture_cell(int iproc, int itarget, int s, int j) {
  if (s < 1 || s > 50) return 0.0;
  if (iproc == 1) {
    if (j < 479 || j > 521) return 0.0;
    int e = j - 478;
    if (itarget == 1) return nic_value((s - 1) * 43 + e) * 0.76;
    int k = (s - 1) / 5 + 1;
    return nipb_value((k - 1) * 43 + e) * 0.75;
  }
  int k = (s - 1) / 5 + 1;
  int r = (k - 1) * 1000 + j;
  return (wnc_value(r) + wni_value(r)) + wnii_value(r);
}

}  // namespace pi0test
