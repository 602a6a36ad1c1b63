#pragma once
// Runs that drew the same random numbers are one sample, not two: their
// events share energies and azimuths in the same order, whatever their
// angles. Two plain pi0gen runs without --stream, two jobs on one stream,
// or the same part of a job twice are such runs.
//
// Each run leaves a print of its first events: the energy EPI0 as written
// (single precision) and the azimuth atan2(PY, PX). Two runs whose prints
// share kMatchesNeeded events (or all the events of the shorter print) are
// taken as drawn from the same numbers. The events need not match at the
// same positions: where the runs' acceptance differs (other angles, other
// tables), the same draws give accepted events at shifted positions, and
// the prints are compared as sets.
//
// How often independent runs are taken for repeats: two independent events
// share a written energy with a probability of at most 2e-4 (the events of
// a 10 MeV energy bin of the grid are spread evenly over its 10^4 written
// values of EPI0, 0.001 MeV apart, by draws at most 6.2e-4 MeV apart) and
// an azimuth within kAzimuthTolerance with 3.2e-6, so at most p = 6.4e-10
// per pair of events. Two prints of 256 events give at most
// lambda = 256^2 p = 4.2e-5 chance matches on average, and 8 or more with a
// probability below lambda^8 / 8! = 2.4e-40. A run of n < 8 events needs n
// matches: for n = 1, at most 256 p = 1.6e-7 per pair of runs.
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace pi0hepmc {

struct EventPrint {
  float EPI0;
  double phi;  // radians, from atan2(PY, PX)
};

// Events of a run that go into its print.
inline constexpr size_t kPrintEvents = 256;
// Matches that make two runs repeats of each other.
inline constexpr size_t kMatchesNeeded = 8;
// Azimuths this close (radians) count as the same: the azimuth of one
// event computed from its written PX and PY (7 significant digits) is off
// by about 1e-6 at most.
inline constexpr double kAzimuthTolerance = 1e-5;

class RepeatDetector {
 public:
  RepeatDetector();
  ~RepeatDetector();
  RepeatDetector(const RepeatDetector&) = delete;
  RepeatDetector& operator=(const RepeatDetector&) = delete;

  // Adds the print of run `run` (numbered from 0, in the order added) and
  // returns the first earlier run whose print it repeats, if any.
  std::optional<size_t> add(const std::vector<EventPrint>& print);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

}  // namespace pi0hepmc
