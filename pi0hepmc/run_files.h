#pragma once
// One finished generator run read back and checked: its three result files
// agree with each other, its cross-section SIGMA agrees with its copies in
// the tables, its run card (when there is one) is the card of these
// results, and events.dat holds exactly the events its X table counts.
// Every number is read as the value its decimal text stands for.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pi0hepmc/export_error.h"
#include "pi0hepmc/progress.h"
#include "pi0hepmc/repeats.h"
#include "pi0hepmc/run_input.h"
#include "xsec/pairs.h"

namespace pi0hepmc {

inline constexpr size_t kHeadEvents = 8;

struct RunSummary {
  RunInput input;
  const pi0::SelectionPair* pair = nullptr;
  double XMIN = 0;         // the card's value, or that of the header
  double DX = 0;           // the card's value, or recovered from the X table's bin centres
  bool card_read = false;  // XMIN and DX are the run card's
  double TETA_C = 0;       // centre of the angle bin, degrees
  double DTETA = 0;        // half-width of the angle bin, degrees
  double SIGMA = 0;        // dsigma/dtheta at the angle bin, microbarn/rad
  int64_t NEVENT = 0;      // the events of this run (of a part: its own)
  // Device and inode of the directory, d2sdtetadx.dat, dsdteta.dat and
  // events.dat: to tell a run given twice, and an output file that would
  // replace an input.
  std::array<std::pair<dev_t, ino_t>, 4> identities{};
  // Energy and azimuth of its first events, to tell runs that drew the
  // same random numbers.
  std::vector<EventPrint> prints;
  // Its first kHeadEvents event records (PX, PY, PZ, EPI0): to find the
  // parts of one job that overlap, and the legacy stream of a run directory.
  std::vector<std::array<float, 4>> head;

  const std::string& directory() const { return input.directory; }
};

// Checks the run: all three files there, complete and consistent, and its
// events.dat as `events` asks: with kEveryRecord every event record
// readable and the event energies filling the X table's rows exactly.
// Throws ExportError naming the directory and the first thing found wrong.
// Shows the progress of reading the events on `display`.
RunSummary check_run(const RunInput& input, const ProgressDisplay& display = {},
                     EventsCheck events = EventsCheck::kEveryRecord);

}  // namespace pi0hepmc
