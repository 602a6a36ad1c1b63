#include "textio/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "runtime/channels.h"
#include "runtime/diagnostics.h"
#include "runtime/fatal_stop.h"
#include "runtime/termination.h"
#include "textio/fields.h"

namespace pi0 {
namespace {

constexpr size_t kMaxRecordBytes = kLineWidth + 2;

// The open result files, for the fatal stop and the signal handler.
OutputFile* g_open_files[kHighestChannel + 1] = {};

// Writes buffer[written, committed) and cuts the file behind the first bytes.
// Uses only async-signal-safe calls: the signal handler runs it too. Returns
// 0 or the error the operating system gave.
int write_pending(OutputFile& file) {
  size_t end = file.committed.load(std::memory_order_acquire);
  while (file.written < end) {
    ssize_t n = ::write(file.fd, file.buffer + file.written, end - file.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    file.written += static_cast<size_t>(n);
  }
  if (file.cut_pending && file.written > 0) {
    if (file.regular_file) {
      off_t position = ::lseek(file.fd, 0, SEEK_CUR);
      if (position < 0 || ::ftruncate(file.fd, position) != 0) return errno;
    }
    file.cut_pending = false;
  }
  return 0;
}

// The save hook of a fatal stop or a termination signal: every open file
// gets its complete records.
bool save_open_files(int* failed_channel, int* os_error) {
  bool all_written = true;
  for (OutputFile* file : g_open_files) {
    if (file == nullptr || file->failed) continue;
    int error = write_pending(*file);
    if (error != 0 && all_written) {
      all_written = false;
      *failed_channel = file->channel;
      *os_error = error;
    }
  }
  return all_written;
}

// Flushes with the termination signals held back, so that the handler never
// writes the same bytes a second time.
void flush(OutputFile& file) {
  sigset_t signals = termination_signals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &signals, &previous);
  int error = write_pending(file);
  if (error == 0) {
    file.written = 0;
    file.committed.store(0, std::memory_order_release);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    file.failed = true;
    file_failure(kDiagWriteError, file.channel, error);
  }
}

// Lays out one statement in the free space of the buffer. Each record
// becomes part of the file's content only when it is complete.
struct RecordBuilder {
  OutputFile& file;
  char* record;
  int length = 0;
  bool record_start = true;
  bool previous_was_number = false;

  explicit RecordBuilder(OutputFile& f) : file(f), record(begin_record(f)) {}

  static char* begin_record(OutputFile& f) {
    if (kOutputBufferSize - f.committed.load(std::memory_order_relaxed) < kMaxRecordBytes) flush(f);
    return f.buffer + f.committed.load(std::memory_order_relaxed);
  }

  int room() const { return kLineWidth - length; }

  void end_record() {
    record[length] = '\r';
    record[length + 1] = '\n';
    size_t end = file.committed.load(std::memory_order_relaxed) + static_cast<size_t>(length) + 2;
    file.committed.store(end, std::memory_order_release);
    record = begin_record(file);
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
    if (record_start) {
      record[length++] = ' ';
    } else if (previous_was_number && room() >= 1) {
      record[length++] = ' ';
    }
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
};

}  // namespace

OutputFile::~OutputFile() {
  if (is_open()) CLOSE_OUTPUT(*this);
}

void OPEN_OUTPUT(OutputFile& file, std::string_view name) {
  if (file.is_open()) CLOSE_OUTPUT(file);
  file.fd = open_channel(file.channel, name, O_WRONLY);
  struct stat status {};
  file.regular_file = fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode);
  file.cut_pending = true;
  file.failed = false;
  file.written = 0;
  file.committed.store(0, std::memory_order_release);
  g_open_files[file.channel] = &file;
  set_save_hook(save_open_files);
  install_termination_handlers();
}

void WRITE_RECORD(OutputFile& file, const OutputItem* items, size_t count) {
  RecordBuilder builder(file);
  for (size_t i = 0; i < count; ++i) {
    const OutputItem& item = items[i];
    switch (item.kind) {
      case OutputItem::Kind::kText:
        builder.place_text(item.text);
        break;
      case OutputItem::Kind::kInteger:
        builder.place_number(kIntegerFieldWidth,
                             [&](char* out) { format_integer(out, item.integer); });
        break;
      case OutputItem::Kind::kSingle:
        builder.place_number(kSingleFieldWidth,
                             [&](char* out) { format_single(out, item.single); });
        break;
      case OutputItem::Kind::kDouble:
        builder.place_number(kDoubleFieldWidth, [&](char* out) { format_double(out, item.real); });
        break;
    }
  }
  builder.end_record();
}

void CLOSE_OUTPUT(OutputFile& file) {
  if (file.fd < 0) return;
  flush(file);
  g_open_files[file.channel] = nullptr;
  close_channel(file.channel);
  file.fd = -1;
}

}  // namespace pi0
