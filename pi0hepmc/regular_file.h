#pragma once
// Opening an input of the export: only a regular file is read. A named pipe
// in place of a result file would make a reader wait for a writer that may
// never come, a device may never end; both are refused at once, without
// waiting, since the file is opened without blocking and looked at before
// anything is read.
#include <sys/types.h>

#include <string>
#include <utility>

namespace pi0hepmc {

// A file descriptor opened for reading, closed with this object.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` if it is a regular file (symbolic links followed). On
  // failure returns false and says why in `problem`: "is missing", "is a
  // directory, not a file", "is a named pipe, not a regular file", "cannot
  // be read (<the system's reason>)".
  bool open(const std::string& path, std::string& problem);

  int fd() const { return fd_; }
  off_t size() const { return size_; }
  std::pair<dev_t, ino_t> identity() const { return identity_; }

 private:
  void close();

  int fd_ = -1;
  off_t size_ = 0;
  std::pair<dev_t, ino_t> identity_{};
};

// Reads the whole of a small regular file (a run card, a manifest) into
// `text`, refusing one larger than `limit` bytes; false with `problem` set
// as for InputFile::open, or "is larger than ...".
bool read_small_file(const std::string& path, size_t limit, std::string& text,
                     std::string& problem);

}  // namespace pi0hepmc
