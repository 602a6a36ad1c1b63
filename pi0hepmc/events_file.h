#pragma once
// The event records of a checked run's events.dat, one after the other,
// through a fixed buffer: nothing grows with the number of events.
#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "pi0hepmc/run_files.h"

namespace pi0hepmc {

// The four numbers of one event record: PX, PY, PZ (MeV/c), EPI0 (MeV).
using EventFields = std::array<float, 4>;

class EventReader {
 public:
  // Opens events.dat of the run and checks that its header says what the
  // run's other files say.
  explicit EventReader(const RunSummary& run);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; false after the last. Throws ExportError when a record
  // cannot be read, or when the file does not hold NEVENT events.
  bool next(EventFields& fields);

  // Passes over the next event without reading its numbers: the run was
  // checked whole before, and another file of the export takes this event.
  // Throws ExportError when the file has changed so that there is none.
  void skip();

  // Device and inode of events.dat.
  std::pair<dev_t, ino_t> identity() const;
  // Refuses the run for what is wrong with the record last read.
  [[noreturn]] void reject_record(const std::string& what) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pi0hepmc
