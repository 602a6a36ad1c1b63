#include "pi0hepmc/record_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pi0hepmc/export_error.h"
#include "textio/writer.h"

namespace pi0hepmc {
namespace {

constexpr size_t kRecordWidth = pi0::kLineWidth;

}  // namespace

std::string system_message(int error) {
  return std::generic_category().message(error);
}

RecordFile::RecordFile(const std::string& directory, std::string_view name)
    : directory_(directory), name_(name) {
  std::string problem;
  if (!file_.open(directory + "/" + name_, problem)) fail(problem);
  records_.reset(pi0::ByteSource::descriptor(file_.fd()));
  records_.limit_records(kRecordWidth);
}

RecordFile::RecordFile(const std::string& directory, std::string_view name, size_t head_bytes)
    : directory_(directory), name_(name) {
  std::string problem;
  if (!file_.open(directory + "/" + name_, problem)) fail(problem);
  head_.resize(head_bytes);
  size_t got = 0;
  while (got < head_bytes) {
    const ssize_t read =
        ::pread(file_.fd(), head_.data() + got, head_bytes - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) fail("cannot be read (" + system_message(errno) + ")");
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  head_.resize(got);
  records_.reset(pi0::ByteSource::memory(head_));
  records_.limit_records(kRecordWidth);
}

RecordFile::~RecordFile() = default;

bool RecordFile::next(std::string_view& record) {
  const pi0::Expected<bool, pi0::ReadRefused> advanced = records_.advance();
  if (!advanced) fail("cannot be read (" + system_message(advanced.failure().os_error) + ")");
  if (!*advanced) return false;
  ++number_;
  switch (records_.end()) {
    case pi0::RecordEnd::kCarriageReturnLineFeed:
      break;
    case pi0::RecordEnd::kLineFeed:
      fail_record("does not end in CR LF");
    case pi0::RecordEnd::kEndOfSource:
      fail_record("is cut short: the file ends inside it");
    case pi0::RecordEnd::kTooLong:
      fail_record("is longer than 80 characters");
  }
  if (records_.text().size() > kRecordWidth) fail_record("is longer than 80 characters");
  record = records_.text();
  bytes_through_ += record.size() + 2;  // and its CR LF
  return true;
}

std::string_view RecordFile::header_record() {
  std::string_view record;
  if (next(record)) return record;
  if (number_ == 0) fail("is empty: the run stopped before writing it, or never ran");
  fail("ends after record " + std::to_string(number_) +
       ", inside its header: the run did not finish");
}

void RecordFile::fail(const std::string& what) const {
  throw ExportError{directory_, name_ + " " + what};
}

void RecordFile::fail_record(const std::string& what) const {
  fail("record " + std::to_string(number_) + " " + what);
}

}  // namespace pi0hepmc
