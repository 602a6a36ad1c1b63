#pragma once
// The record writer: every byte of the result files goes through here. One
// output statement lays its items out as records of at most 80 characters,
// each ended by CR LF, in the fixed field form of each item's kind.
//
// Records are gathered in a buffer per file and written in large blocks.
// Nothing a user could lose is lost by that: at the normal end, at every
// fatal stop and on a termination signal every completed record is on its
// file and no part of an unfinished one is (each open file registers an end
// hook; runtime/termination.h describes how a run ends). A file's earlier
// content is cut off with the first bytes this run writes to it, so a file
// that receives no record keeps what it held. A refused write is reported
// to the caller with 38, and the file takes no more records.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/failure.h"
#include "runtime/termination.h"

namespace pi0 {

inline constexpr int kLineWidth = 80;
inline constexpr size_t kMaxRecordBytes = kLineWidth + 2;

struct OutputItem {
  enum class Kind { kText, kInteger, kSingle, kDouble };
  Kind kind;
  std::string_view text;
  int32_t integer = 0;
  float single = 0.0f;
  double real = 0.0;
};

inline OutputItem text_item(std::string_view text) {
  return {OutputItem::Kind::kText, text};
}
inline OutputItem integer_item(int32_t value) {
  return {OutputItem::Kind::kInteger, {}, value};
}
inline OutputItem single_item(float value) {
  return {OutputItem::Kind::kSingle, {}, 0, value};
}
inline OutputItem double_item(double value) {
  return {OutputItem::Kind::kDouble, {}, 0, 0.0f, value};
}

inline constexpr size_t kOutputBufferSize = size_t{1} << 18;

class OutputFile;

// Opens an existing file by its plain name on the file's channel, for
// writing from its start. A file the object held before is closed first.
// Fails as the channel's open does, or with 43 when another run holds the
// file.
[[nodiscard]] Status OPEN_OUTPUT(OutputFile& file, std::string_view name);

// One output statement; a refused write fails with 38.
[[nodiscard]] Status WRITE_RECORD(OutputFile& file, const OutputItem* items, size_t count);
[[nodiscard]] inline Status WRITE_RECORD(OutputFile& file,
                                         std::initializer_list<OutputItem> items) {
  return WRITE_RECORD(file, items.begin(), items.size());
}

// Hands every complete record to the system now. A run calls it before it
// goes on to write to another file, so that a write the system refuses is
// met in the order of the records, as if each had been written at once
// (runtime/termination.h, "What the run reports").
[[nodiscard]] Status flush_output(OutputFile& file);

// Writes what the buffer holds and closes the file. After a refused write
// the file stays open, holding what it could not write, until the run ends.
[[nodiscard]] Status CLOSE_OUTPUT(OutputFile& file);

// A result file open for writing on its channel. It owns its descriptor:
// destroying an open file writes what it holds and closes it (a failure
// there has nobody to go to: CLOSE_OUTPUT first to learn of it).
class OutputFile {
 public:
  explicit OutputFile(int channel);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int channel() const { return channel_; }
  bool is_open() const { return fd_ >= 0; }

  // For records laid out whole by their writer, on one thread at a time:
  // begin_record() gives room for one record of up to kMaxRecordBytes
  // behind the committed ones (the buffer is written out first when it is
  // full), and commit_record(n) makes the first n bytes laid out there part
  // of the file's content.
  Expected<char*> begin_record() {
    const size_t committed = committed_.load(std::memory_order_relaxed);
    if (kOutputBufferSize - committed < kMaxRecordBytes) return flush_and_begin();
    return buffer_ + committed;
  }
  void commit_record(size_t bytes) {
    committed_.store(committed_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  }

  // Whole records laid out elsewhere, `bytes` of them, go to the file
  // behind those the buffer holds, without being copied into it. A refused
  // write fails with 38 and leaves the file on its last whole record, as a
  // buffered one does.
  [[nodiscard]] Status write_whole_records(const char* records, size_t bytes);

 private:
  friend Status OPEN_OUTPUT(OutputFile& file, std::string_view name);
  friend Status CLOSE_OUTPUT(OutputFile& file);
  friend Status flush_output(OutputFile& file);

  static Status save_at_end(void* file, EndCause cause);
  Expected<char*> flush_and_begin();
  Status flush();
  int write_pending();
  int write_bytes(const char* bytes, size_t size);
  int cut_old_content();
  void cut_to_whole_records(const char* bytes, size_t landed);

  const int channel_;
  int fd_ = -1;
  bool regular_file_ = false;  // only a regular file has earlier content to cut off
  bool cut_pending_ = false;
  bool failed_ = false;  // a write was refused with error_: nothing more is written
  int error_ = 0;
  // buffer_[written_, committed_) holds complete records not yet on the
  // file. Records are laid out behind committed_ by one thread at a time;
  // written_, failed_ and the file itself change only under flush_mutex_,
  // which the end hook takes too.
  size_t written_ = 0;
  std::atomic<size_t> committed_{0};
  std::mutex flush_mutex_;
  EndHook end_hook_;
  char buffer_[kOutputBufferSize];
};

// The bytes one output statement lays out, CR LF after every record, as
// WRITE_RECORD writes them to a file.
std::string format_statement(const OutputItem* items, size_t count);
inline std::string format_statement(std::initializer_list<OutputItem> items) {
  return format_statement(items.begin(), items.size());
}

}  // namespace pi0
