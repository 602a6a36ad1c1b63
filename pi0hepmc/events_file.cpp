/*
 * Reads the event records of a run's events.dat in two ways, and both first check that the header
 * agrees with the run's summary through check_header. EventReader goes through the file record by
 * record with RecordFile::next and counts what it has read against NEVENT. It refuses a file that
 * ends early or that goes on past NEVENT. EventRange finds any contiguous range by offset, because
 * every record has the same length. It checks the file's size against the header plus NEVENT
 * records before reading, then reads whole records in blocks with pread.
 */
#include "pi0hepmc/events_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "pi0hepmc/decimal.h"
#include "pi0hepmc/record_file.h"
#include "pi0hepmc/result_layout.h"
#include "textio/event_record.h"
#include "textio/writer.h"

namespace pi0hepmc {
namespace {

// A header record is at most a line's width and CR LF.
constexpr size_t kHeaderRecordBytes = pi0::kLineWidth + 2;

// Records read at once into a range's buffer: about 64 KiB.
constexpr size_t kBlockRecords = 1024;

// The comparison is exact, so the two files must hold bit-identical values; a difference in the
// last digit refuses the run.
void expect_same(const RecordFile& file, const char* name, double here, double there) {
  if (here != there)
    file.fail("and d2sdtetadx.dat differ in " + std::string(name) + " (" + shortest(here) +
              " and " + shortest(there) + "): not from one run");
}

// The header of events.dat says what the run's other files say.
void check_header(RecordFile& file, const RunSummary& run) {
  const ResultHeader header = read_header(file, pi0::kEventsFile);
  if (header.pair != run.pair)
    file.fail("has another run title than d2sdtetadx.dat: not from one run");
  expect_same(file, "XMIN", header.values.XMIN, run.XMIN);
  expect_same(file, "TETA_C", header.values.TETA_C, run.TETA_C);
  expect_same(file, "DTETA", header.values.DTETA, run.DTETA);
}

std::string ends_after(int64_t records, int64_t expected) {
  return "ends after " + std::to_string(records) +
         " event records, but the X table of d2sdtetadx.dat counts " + std::to_string(expected) +
         ": the run did not finish";
}

}  // namespace

struct EventReader::Impl {
  // Checking the header in the constructor means that no reader exists for a file whose header
  // disagrees with the run.
  explicit Impl(const RunSummary& summary)
      : run(summary), file(run.directory(), pi0::kEventsFile.file_name) {
    check_header(file, run);
  }

  const RunSummary& run;
  RecordFile file;
  // The number of records read so far, checked against NEVENT when the file ends and again before
  // each new record.
  int64_t count = 0;
};

EventReader::EventReader(const RunSummary& run) : impl_(std::make_unique<Impl>(run)) {}
EventReader::~EventReader() = default;

std::pair<dev_t, ino_t> EventReader::identity() const {
  return impl_->file.identity();
}

void EventReader::reject_record(const std::string& what) const {
  impl_->file.fail_record(what);
}

bool EventReader::next(EventFields& fields) {
  RecordFile& file = impl_->file;
  const int64_t expected = impl_->run.NEVENT;
  std::string_view record;
  if (!file.next(record)) {
    // For example, with NEVENT 1000 a file that ends after 998 records fails with "ends after
    // 998", while one that ends after exactly 1000 returns false.
    if (impl_->count < expected) file.fail(ends_after(impl_->count, expected));
    return false;
  }
  // This check comes before parsing, so record NEVENT + 1 is refused even when it is well formed.
  if (impl_->count == expected)
    file.fail("holds more event records than the " + std::to_string(expected) +
              " that the X table of d2sdtetadx.dat counts: not the events of this run");
  std::array<double, 4> values{};
  if (!read_row(record, pi0::kEventsFile, values))
    file.fail_record("is not an event record of four finite numbers (PX, PY, PZ, EPI0)");
  // Each field is a single-precision value, widened exactly on reading.
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<float>(values[i]);
  ++impl_->count;
  return true;
}

EventRange::EventRange(const RunSummary& run, int64_t first, int64_t count)
    : run_(run), next_(first), end_(first + count) {
  file_ = std::make_unique<RecordFile>(run.directory(), pi0::kEventsFile.file_name,
                                       pi0::kEventsFile.header.size() * kHeaderRecordBytes);
  check_header(*file_, run);
  // The offset just past the header, where event 0's record starts; every range offset is counted
  // from here.
  header_bytes_ = file_->bytes_through();
  record_ = static_cast<size_t>(pi0::kEventRecordLength);
  const uint64_t record = record_;
  const auto size = static_cast<uint64_t>(file_->file().size());
  const auto expected = static_cast<uint64_t>(run.NEVENT);
  // Example: a 300-byte header, 64-byte records and NEVENT 10 need a size of exactly 940; a size
  // of 812 reports that the file ends after (812 − 300) / 64 = 8 records.
  if (size < header_bytes_ + expected * record)
    fail(ends_after(static_cast<int64_t>((size - header_bytes_) / record), run.NEVENT));
  if (size > header_bytes_ + expected * record)
    fail("holds more than the " + std::to_string(run.NEVENT) +
         " event records that the X table of d2sdtetadx.dat counts: not the events of this run");
  // The buffer holds at most kBlockRecords whole records, or fewer for a small range: a count of
  // 300 gives 300 × record bytes.
  block_.resize(std::min<uint64_t>(kBlockRecords, static_cast<uint64_t>(count)) * record);
}

EventRange::~EventRange() = default;

std::pair<dev_t, ino_t> EventRange::identity() const {
  return file_->identity();
}

void EventRange::fail(const std::string& what) const {
  file_->fail(what);
}

// Reads the next block of the range's records, as many as the buffer holds
// and the range has left; false at the range's end.
bool EventRange::fill() {
  const uint64_t record = record_;
  const auto left = static_cast<uint64_t>(end_ - next_);
  if (left == 0) return false;
  // Both bounds are whole multiples of the record length, so a block never splits a record.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left * record, block_.size()));
  // Example: with a 300-byte header, 64-byte records and next_ 5, reading starts at byte 620.
  const uint64_t offset = header_bytes_ + static_cast<uint64_t>(next_) * record;
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop continues until the block is full. A
  // return of 0 means the file has become shorter since its size was checked.
  while (got < wanted) {
    const ssize_t read = ::pread(file_->file().fd(), block_.data() + got, wanted - got,
                                 static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) fail("cannot be read (" + system_message(errno) + ")");
    // got / record counts only the whole records read before the end.
    if (read == 0) fail(ends_after(next_ + static_cast<int64_t>(got / record), run_.NEVENT));
    got += static_cast<size_t>(read);
  }
  at_ = 0;
  filled_ = got;
  return true;
}

bool EventRange::next(EventFields& fields) {
  // When the block is used up, fill reads the next one and resets at_ to 0.
  if (at_ == filled_ && !fill()) return false;
  const size_t record = record_;
  // The text stops before the two closing bytes, which must be CR and LF and are checked apart
  // from the numbers.
  const std::string_view text(block_.data() + at_, record - 2);
  std::array<double, 4> values{};
  if (block_[at_ + record - 2] != '\r' || block_[at_ + record - 1] != '\n' ||
      !read_row(text, pi0::kEventsFile, values))
    fail("record " +
         std::to_string(static_cast<int64_t>(pi0::kEventsFile.header.size()) + next_ + 1) +
         " is not an event record of four finite numbers (PX, PY, PZ, EPI0) ending in CR LF");
  // Each field is a single-precision value, widened exactly on reading.
  for (size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<float>(values[i]);
  // Advancing the position only after the record is accepted keeps next_event() equal to the event
  // that the next call gives.
  at_ += record;
  ++next_;
  return true;
}

}  // namespace pi0hepmc
