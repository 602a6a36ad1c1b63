#include "pi0hepmc/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pi0hepmc/export_error.h"

namespace pi0hepmc {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory, not a file";
  if (S_ISFIFO(mode)) return "is a named pipe, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

}  // namespace

InputFile::~InputFile() {
  close();
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), identity_(other.identity_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    identity_ = other.identity_;
  }
  return *this;
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InputFile::open(const std::string& path, std::string& problem) {
  close();
  // O_NONBLOCK: opening a named pipe must not wait for its writer. It does
  // not change how a regular file is read, and is taken off again below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    problem = error == ENOENT ? "is missing" : "cannot be read (" + system_message(error) + ")";
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    problem = "cannot be read (" + system_message(errno) + ")";
    ::close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    problem = kind_of(info.st_mode);
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fd_ = fd;
  size_ = info.st_size;
  identity_ = {info.st_dev, info.st_ino};
  return true;
}

bool read_small_file(const std::string& path, size_t limit, std::string& text,
                     std::string& problem) {
  InputFile file;
  if (!file.open(path, problem)) return false;
  if (file.size() < 0 || static_cast<size_t>(file.size()) > limit) {
    problem = "is larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  text.clear();
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(file.fd(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = "cannot be read (" + system_message(errno) + ")";
      return false;
    }
    if (got == 0) break;
    text.append(block, static_cast<size_t>(got));
    if (text.size() > limit) {
      problem = "is larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
  return true;
}

}  // namespace pi0hepmc
