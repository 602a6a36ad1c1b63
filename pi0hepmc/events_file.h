#pragma once
// The event records of a checked run's events.dat: one after the other
// through a fixed buffer, to check them all, or any contiguous range of
// them, read without the records before it. Nothing grows with the number
// of events.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pi0hepmc/run_files.h"

namespace pi0hepmc {

class RecordFile;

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

  // Device and inode of events.dat.
  std::pair<dev_t, ino_t> identity() const;
  // Refuses the run for what is wrong with the record last read.
  [[noreturn]] void reject_record(const std::string& what) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The events [first, first + count) of a run's events.dat, read in order in
// blocks of whole records. Every event record is pi0::kEventRecordLength
// bytes, so the record of event i (from 0) starts at the header's length
// plus i times that: a range is found without reading the records before
// it. Opening it checks the header as EventReader does, and that the file's
// size is that of its header and NEVENT records, which tells a run that did
// not finish or holds more records than its X table counts without reading
// them.
class EventRange {
 public:
  // Throws ExportError naming the run.
  EventRange(const RunSummary& run, int64_t first, int64_t count);
  ~EventRange();
  EventRange(const EventRange&) = delete;
  EventRange& operator=(const EventRange&) = delete;

  // The next event of the range; false after its last. Throws ExportError
  // when a record is not an event record, or the file has become shorter.
  bool next(EventFields& fields);

  // The number within the run (from 0) of the event the next call gives.
  int64_t next_event() const { return next_; }
  std::pair<dev_t, ino_t> identity() const;

 private:
  bool fill();
  [[noreturn]] void fail(const std::string& what) const;

  const RunSummary& run_;
  std::unique_ptr<RecordFile> file_;  // the header's records; its descriptor reads the range
  uint64_t header_bytes_ = 0;
  size_t record_ = 0;  // bytes of an event record
  int64_t next_ = 0;   // in the run
  int64_t end_ = 0;    // in the run, after the range
  std::vector<char> block_;
  size_t at_ = 0;      // in block_, of the next record
  size_t filled_ = 0;  // bytes of block_ read
};

}  // namespace pi0hepmc
