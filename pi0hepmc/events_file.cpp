#include "pi0hepmc/events_file.h"

#include <string_view>

#include "pi0hepmc/decimal.h"
#include "pi0hepmc/record_file.h"
#include "pi0hepmc/result_layout.h"

namespace pi0hepmc {

struct EventReader::Impl {
  explicit Impl(const RunSummary& summary)
      : run(summary), file(run.directory(), pi0::kEventsFile.file_name) {
    const ResultHeader header = read_header(file, pi0::kEventsFile);
    if (header.pair != run.pair)
      file.fail("has another run title than d2sdtetadx.dat: not from one run");
    expect_same("XMIN", header.values.XMIN, run.XMIN);
    expect_same("TETA_C", header.values.TETA_C, run.TETA_C);
    expect_same("DTETA", header.values.DTETA, run.DTETA);
  }

  void expect_same(const char* name, double here, double there) const {
    if (here != there)
      file.fail("and d2sdtetadx.dat differ in " + std::string(name) + " (" + shortest(here) +
                " and " + shortest(there) + "): not from one run");
  }

  const RunSummary& run;
  RecordFile file;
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
    if (impl_->count < expected)
      file.fail("ends after " + std::to_string(impl_->count) +
                " event records, but the X table of d2sdtetadx.dat counts " +
                std::to_string(expected) + ": the run did not finish");
    return false;
  }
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

void EventReader::skip() {
  std::string_view record;
  if (!impl_->file.next(record) || impl_->count == impl_->run.NEVENT)
    impl_->file.fail("no longer holds the " + std::to_string(impl_->run.NEVENT) +
                     " event records it held when it was checked: changed while exported");
  ++impl_->count;
}

}  // namespace pi0hepmc
