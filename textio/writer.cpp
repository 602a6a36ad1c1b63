#include "textio/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "runtime/channels.h"
#include "runtime/diagnostics.h"
#include "textio/event_record.h"
#include "textio/fields.h"

namespace pi0 {

OutputFile::OutputFile(int channel)
    : channel_(channel), end_hook_(save_at_end, this, /*rank=*/channel) {}

OutputFile::~OutputFile() {
  if (CLOSE_OUTPUT(*this).ok()) return;
  // A file whose write was refused holds what it could not write.
  remove_end_hook(end_hook_);
  close_channel(channel_);
}

// After a failed write a regular file is cut back to its last whole record,
// found from the bytes that did land: a record never holds a line feed but
// at its end. `landed` counts the bytes of bytes[0, landed) on the file.
void OutputFile::cut_to_whole_records(const char* bytes, size_t landed) {
  // Nothing landed: the file is as the last whole write left it.
  if (landed == 0) return;
  const off_t position = ::lseek(fd_, 0, SEEK_CUR);
  if (position < 0) return;
  size_t whole = landed;
  while (whole > 0 && bytes[whole - 1] != '\n') --whole;
  const off_t start = position - static_cast<off_t>(landed);
  if (start < 0) return;
  // Nothing to do when the records all landed, unless the old content
  // behind them is still to be cut.
  if (whole == landed && !cut_pending_) return;
  if (::ftruncate(fd_, start + static_cast<off_t>(whole)) == 0)
    ::lseek(fd_, start + static_cast<off_t>(whole), SEEK_SET);
}

// Writes bytes[0, size) whole. The caller holds flush_mutex_. Returns 0 or
// the error the operating system gave, the file then cut back to its last
// whole record.
int OutputFile::write_bytes(const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (regular_file_) cut_to_whole_records(bytes, done);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The earlier content behind the first bytes this run wrote is cut off.
// The caller holds flush_mutex_.
int OutputFile::cut_old_content() {
  if (!cut_pending_) return 0;
  if (regular_file_) {
    const off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(fd_, position) != 0) return errno;
  }
  cut_pending_ = false;
  return 0;
}

// Writes buffer_[written_, committed_) and cuts the earlier content behind
// the first bytes. The caller holds flush_mutex_. Returns 0 or the error the
// operating system gave.
int OutputFile::write_pending() {
  const size_t end = committed_.load(std::memory_order_acquire);
  if (written_ == end) return 0;
  const int error = write_bytes(buffer_ + written_, end - written_);
  if (error != 0) return error;
  written_ = end;
  return cut_old_content();
}

Status OutputFile::write_whole_records(const char* records, size_t bytes) {
  std::lock_guard<std::mutex> lock(flush_mutex_);
  if (!failed_) {
    error_ = write_pending();
    if (error_ == 0) {
      written_ = 0;
      committed_.store(0, std::memory_order_release);
      error_ = write_bytes(records, bytes);
      if (error_ == 0 && bytes > 0) error_ = cut_old_content();
    }
    failed_ = error_ != 0;
  }
  if (failed_) return FileFailure{kDiagWriteError, channel_, error_};
  return {};
}

// The end hook (runtime/termination.h): the file gets its complete records.
// After a signal only a regular file is written: a pipe nobody reads could
// block the end. The flush mutex stays locked, since the process ends right
// after.
Status OutputFile::save_at_end(void* context, EndCause cause) {
  OutputFile& file = *static_cast<OutputFile*>(context);
  // Decided before the mutex is taken: its holder may be the blocked write.
  if (cause == EndCause::kSignal && !file.regular_file_) return {};
  file.flush_mutex_.lock();
  if (!file.is_open() || file.failed_) return {};
  const int error = file.write_pending();
  if (error != 0) return FileFailure{kDiagWriteError, file.channel_, error};
  return {};
}

// Writes what the buffer holds and empties it.
Status OutputFile::flush() {
  std::lock_guard<std::mutex> lock(flush_mutex_);
  if (!failed_) {
    error_ = write_pending();
    failed_ = error_ != 0;
  }
  if (failed_) return FileFailure{kDiagWriteError, channel_, error_};
  written_ = 0;
  committed_.store(0, std::memory_order_release);
  return {};
}

Expected<char*> OutputFile::flush_and_begin() {
  Status flushed = flush();
  if (!flushed) return flushed.failure();
  return buffer_ + committed_.load(std::memory_order_relaxed);
}

namespace {

// Where the records of a statement go: `begin()` gives room for one record
// of up to kMaxRecordBytes, `commit(n)` makes its first n bytes part of the
// output.
struct FileSink {
  OutputFile& file;
  // After a refused write the rest of the statement is laid out here, and
  // nothing more goes to the file.
  char scratch[kMaxRecordBytes];
  Status status;

  char* begin() {
    if (!status.ok()) return scratch;
    Expected<char*> room = file.begin_record();
    if (room) return *room;
    status = room.failure();
    return scratch;
  }
  void commit(size_t bytes) {
    if (status.ok()) file.commit_record(bytes);
  }
};

struct TextSink {
  std::string& text;
  char room[kMaxRecordBytes];
  char* begin() { return room; }
  void commit(size_t bytes) { text.append(room, bytes); }
};

// Lays out one statement. Each record becomes part of the output only when
// it is complete; room for the next one is asked for right after it, as a
// statement that went straight to the file would find it.
template <class Sink>
struct RecordBuilder {
  Sink& sink;
  char* record;
  int length = 0;
  bool record_start = true;
  bool previous_was_number = false;

  explicit RecordBuilder(Sink& s) : sink(s), record(s.begin()) {}

  int room() const { return kLineWidth - length; }

  void end_record() {
    record[length] = '\r';
    record[length + 1] = '\n';
    sink.commit(static_cast<size_t>(length) + 2);
    record = sink.begin();
    length = 0;
    record_start = true;
    previous_was_number = false;
  }

  template <typename Format>
  void place_number(int width, Format format) {
    if (width > room()) end_record();
    format(record + length);
    length += width;
    record_start = false;
    previous_was_number = true;
  }

  void place_text(std::string_view text) {
    bool record_was_empty = length == 0;
    int room_before = room();
    // A text opens a record, or follows a number, with one blank.
    if (record_start || (previous_was_number && room() >= 1)) record[length++] = ' ';
    if (static_cast<int>(text.size()) > room_before && !record_was_empty) {
      end_record();
      record[length++] = ' ';
    }
    for (;;) {
      size_t fits = static_cast<size_t>(room());
      if (text.size() <= fits) break;
      std::memcpy(record + length, text.data(), fits);
      length += static_cast<int>(fits);
      text.remove_prefix(fits);
      end_record();
      record[length++] = ' ';
    }
    std::memcpy(record + length, text.data(), text.size());
    length += static_cast<int>(text.size());
    record_start = false;
    previous_was_number = false;
  }

  void place(const OutputItem& item) {
    switch (item.kind) {
      case OutputItem::Kind::kText:
        place_text(item.text);
        break;
      case OutputItem::Kind::kInteger:
        place_number(kIntegerFieldWidth, [&](char* out) { format_integer(out, item.integer); });
        break;
      case OutputItem::Kind::kSingle:
        place_number(kSingleFieldWidth, [&](char* out) { format_single(out, item.single); });
        break;
      case OutputItem::Kind::kDouble:
        place_number(kDoubleFieldWidth, [&](char* out) { format_double(out, item.real); });
        break;
    }
  }
};

template <class Sink>
void lay_out(Sink& sink, const OutputItem* items, size_t count) {
  RecordBuilder<Sink> builder(sink);
  for (size_t i = 0; i < count; ++i) builder.place(items[i]);
  builder.end_record();
}

}  // namespace

Status OPEN_OUTPUT(OutputFile& file, std::string_view name) {
  if (file.is_open()) {
    Status closed = CLOSE_OUTPUT(file);
    if (!closed) return closed;
  }
  const Expected<int> fd = open_channel(file.channel_, name, O_WRONLY);
  if (!fd) return fd.failure();
  struct stat status {};
  const bool regular_file = fstat(*fd, &status) == 0 && S_ISREG(status.st_mode);
  // Another run writing to this file would interleave its records with ours:
  // the file is ours alone until the process ends. A file system that keeps
  // no locks is written all the same. Devices and pipes (/dev/null, a pipe
  // to a reader) are shared by design and not locked: runs anywhere on the
  // machine may write to the same /dev/null.
  if (regular_file && ::flock(*fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close_channel(file.channel_);
    return FileFailure{kDiagFileInUse, file.channel_};
  }
  file.fd_ = *fd;
  file.regular_file_ = regular_file;
  file.cut_pending_ = true;
  file.failed_ = false;
  file.error_ = 0;
  file.written_ = 0;
  file.committed_.store(0, std::memory_order_release);
  add_end_hook(file.end_hook_);
  // pi0gen starts the watch before anything else; a program that only
  // writes records gets it with its first file, or, should the system
  // refuse the thread, ends the default way on a signal.
  (void)start_termination_watch();
  return {};
}

Status WRITE_RECORD(OutputFile& file, const OutputItem* items, size_t count) {
  FileSink sink{file, {}, {}};
  lay_out(sink, items, count);
  return sink.status;
}

std::string format_statement(const OutputItem* items, size_t count) {
  std::string text;
  TextSink sink{text, {}};
  lay_out(sink, items, count);
  return text;
}

Status flush_output(OutputFile& file) {
  if (!file.is_open()) return {};
  return file.flush();
}

Status CLOSE_OUTPUT(OutputFile& file) {
  if (!file.is_open()) return {};
  Status flushed = file.flush();
  if (!flushed) return flushed;
  // Taken out before the mutex is held: an end hook under way on another
  // thread may need it.
  remove_end_hook(file.end_hook_);
  std::lock_guard<std::mutex> lock(file.flush_mutex_);
  close_channel(file.channel_);
  file.fd_ = -1;
  return {};
}

}  // namespace pi0
