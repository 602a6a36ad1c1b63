#pragma once
// The records of one result file of a run: each at most 80 characters and
// ended by CR LF. Read through the generator's own record source (textio),
// limited to records of that length: nothing grows with the size of the file.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pi0hepmc/regular_file.h"
#include "textio/records.h"

namespace pi0hepmc {

class RecordFile {
 public:
  // Opens `name` in `directory`, a regular file; throws ExportError naming
  // the directory.
  RecordFile(const std::string& directory, std::string_view name);
  // The same, but only the first `head_bytes` bytes of the file are read,
  // in one read: for a header, whose records are then followed by others
  // that the caller reads itself.
  RecordFile(const std::string& directory, std::string_view name, size_t head_bytes);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The next record without its CR LF; false at the end of the file.
  // Throws ExportError for a record that is not one of a result file.
  bool next(std::string_view& record);

  // A header record, or the reason why the file has none left.
  std::string_view header_record();

  // Number of the record last returned (from 1).
  int64_t number() const { return number_; }
  // Bytes of the file up to the end of the record last returned.
  uint64_t bytes_through() const { return bytes_through_; }
  const InputFile& file() const { return file_; }
  std::string_view name() const { return name_; }
  std::pair<dev_t, ino_t> identity() const { return file_.identity(); }

  // Refuse the run for what is wrong with this file, or with its record
  // last read.
  [[noreturn]] void fail(const std::string& what) const;
  [[noreturn]] void fail_record(const std::string& what) const;

 private:
  std::string directory_;
  std::string name_;
  InputFile file_;
  pi0::RecordSource records_;
  std::string head_;  // the bytes read at once, of a file opened for its head
  int64_t number_ = 0;
  uint64_t bytes_through_ = 0;
};

}  // namespace pi0hepmc
