#pragma once
// Reading the result files of one finished generator run: the headers of
// d2sdtetadx.dat, dsdteta.dat and events.dat, the X table, and the event
// records. Every number is read back as the very value its decimal text
// stands for: event fields (single precision) by a correctly rounded
// conversion to float, header fields by one to double.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pi0hepmc/progress.h"

namespace pi0hepmc {

// What stops the export: `subject` is a run directory or the output file,
// `what` says what is wrong with it. Shown as "pi0hepmc: subject: what".
struct ExportError {
  std::string subject;
  std::string what;
};

// One finished run, checked: its three result files agree with each other
// and events.dat holds exactly the events the X table counts.
struct RunSummary {
  std::string directory;  // as given on the command line
  int IPROC = 0;          // 1 incoherent production, 2 omega decay
  int ITARGET = 0;        // 1 carbon, 2 lead
  double XMIN = 0;
  double DX = 0;      // recovered from the X table's bin centres
  double TETA_C = 0;  // centre of the angle bin, degrees
  double DTETA = 0;   // half-width of the angle bin, degrees
  double SIGMA = 0;   // dsigma/dtheta at the angle bin, microbarn/rad
  int64_t NEVENT = 0;
  // Device and inode of the directory, d2sdtetadx.dat, dsdteta.dat and
  // events.dat: to tell a run given twice, and an output file that would
  // replace an input.
  std::array<std::pair<dev_t, ino_t>, 4> identities{};
};

// Checks the run in `directory` completely: all three files there, complete
// and consistent, every event record readable and the event energies
// filling the X table's rows exactly. Throws ExportError naming the
// directory and the first thing found wrong. Shows the progress of reading
// the events on `display`.
RunSummary check_run(const std::string& directory, const ProgressDisplay& display = {});

// The four numbers of one event record: PX, PY, PZ (MeV/c), EPI0 (MeV).
using EventFields = std::array<float, 4>;

// Event records of events.dat, one after the other, for a run that
// check_run has accepted. Reads through a fixed buffer: nothing grows with
// the number of events.
class EventReader {
 public:
  // Opens events.dat of the run and checks that its header still says what
  // it said when the run was checked.
  explicit EventReader(const RunSummary& run);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; false after the last. Throws ExportError when a record
  // cannot be read, or when the file no longer holds NEVENT events.
  bool next(EventFields& fields);

  // Device and inode of events.dat.
  std::pair<dev_t, ino_t> identity() const;
  // Refuses the run for what is wrong with the record last read.
  [[noreturn]] void reject_record(const std::string& what) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value a double shows in a result file: rounded to 15 significant
// digits in the fixed form (0.1 <= |v| < 1e15), to 16 in the exponent form.
double as_printed(double value);

// The bin width of an X table: the decimal with the fewest significant
// digits (or, failing that, the double nearest to the centres' spacing) for
// which trunc(XMIN/DX)+1 and trunc(1.2f/DX)+1 give the table's first and
// last row and (I-1)*DX + DX*0.5 prints as each row's centre. `hint` is
// used when the table has a single row (then the spacing is unknown): the
// width that the row's d2s/dXdteta value implies. Returns 0 when no width
// reproduces the table.
double recover_dx(double XMIN, const std::vector<double>& centres, double hint);

}  // namespace pi0hepmc
