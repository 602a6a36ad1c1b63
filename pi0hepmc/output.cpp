#include "pi0hepmc/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <streambuf>
#include <system_error>
#include <vector>

#include "pi0hepmc/compressed_output.h"
#include "pi0hepmc/export_error.h"
#include "runtime/termination.h"

namespace pi0hepmc {
namespace {

constexpr size_t kStreamBuffer = size_t{1} << 20;

const std::string kStandardOutput("standard output");

// The temporary files that a termination signal must remove: a table of
// their names, each slot set while its file exists. The table and the names
// change only on the thread that opens and commits the outputs, never while
// a handler could be reading them on another; a handler sees a slot either
// empty or naming a file.
std::unique_ptr<std::atomic<const char*>[]> g_temporaries;
size_t g_capacity = 0;
size_t g_registered = 0;
struct sigaction g_previous[pi0::kTerminationSignals.size()];

extern "C" void remove_temporaries_and_stop(int signal_number) {
  for (size_t i = 0; i < g_capacity; ++i) {
    const char* path = g_temporaries[i].load();
    if (path != nullptr) ::unlink(path);
  }
  // SA_RESETHAND has restored the default action: the signal, raised again,
  // ends the process as it would have without this handler.
  ::raise(signal_number);
}

void reserve_slots(size_t count) {
  if (count <= g_capacity) return;
  // Grown only while no name is registered: a handler never reads a table
  // being replaced.
  if (g_registered != 0) return;
  auto table = std::make_unique<std::atomic<const char*>[]>(count);
  for (size_t i = 0; i < count; ++i) table[i].store(nullptr);
  g_temporaries = std::move(table);
  g_capacity = count;
}

// Registers `path`; the termination signals must be blocked. Returns its
// slot.
size_t arm(const char* path) {
  reserve_slots(1);
  size_t slot = 0;
  while (slot < g_capacity && g_temporaries[slot].load() != nullptr) ++slot;
  if (slot == g_capacity) return g_capacity;  // no room: not removed on a signal
  if (g_registered == 0) {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < pi0::kTerminationSignals.size(); ++i)
      sigaction(pi0::kTerminationSignals[i], &action, &g_previous[i]);
  }
  g_temporaries[slot].store(path);
  ++g_registered;
  return slot;
}

void disarm(size_t slot) {
  if (slot >= g_capacity || g_temporaries[slot].load() == nullptr) return;
  g_temporaries[slot].store(nullptr);
  if (--g_registered != 0) return;
  for (size_t i = 0; i < pi0::kTerminationSignals.size(); ++i)
    sigaction(pi0::kTerminationSignals[i], &g_previous[i], nullptr);
}

}  // namespace

// A stream buffer that writes to a file descriptor and keeps the system's
// error of the first write it refused; nothing is written after that.
class OutputFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(int fd) : fd_(fd), bytes_(kStreamBuffer) {
    setp(bytes_.data(), bytes_.data() + bytes_.size());
  }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (error_ != 0) return false;
    const char* at = pbase();
    while (at < pptr()) {
      const ssize_t written = ::write(fd_, at, static_cast<size_t>(pptr() - at));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        return false;
      }
      at += written;
    }
    setp(bytes_.data(), bytes_.data() + bytes_.size());
    return true;
  }

  int fd_;
  std::vector<char> bytes_;
  int error_ = 0;
};

bool OutputFile::existing_identity(const std::string& path, std::pair<dev_t, ino_t>& identity) {
  if (path.empty() || path == "-") return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  identity = {info.st_dev, info.st_ino};
  return true;
}

OutputFile::OutputFile(const std::string& path) {
  if (path.empty() || path == "-") {
    name_ = kStandardOutput;
    fd_ = STDOUT_FILENO;
  } else {
    name_ = path;
    compression_ = compression_of(path);
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) throw ExportError{path, "is a directory"};
    if (exists && !S_ISREG(info.st_mode)) {
      // A device or a pipe cannot be replaced by renaming; it takes the
      // events as they come.
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) throw ExportError{path, "cannot be opened (" + system_message(errno) + ")"};
      owns_fd_ = true;
    } else {
      open_temporary(path, exists, info);
    }
  }
}

void OutputFile::expect_outputs(size_t count) {
  reserve_slots(count);
}

std::ostream& OutputFile::stream() {
  if (!stream_) {
    buffer_ = std::make_unique<Buffer>(fd_);
    if (compression_ != Compression::kNone) {
      compressor_ = CompressingBuffer::make(compression_, *buffer_);
      stream_ = std::make_unique<std::ostream>(compressor_.get());
    } else {
      stream_ = std::make_unique<std::ostream>(buffer_.get());
    }
  }
  return *stream_;
}

void OutputFile::open_temporary(const std::string& path, bool exists, const struct stat& info) {
  // A symbolic link keeps pointing where it did: the file it names is
  // replaced, not the link.
  final_path_ = path;
  if (exists) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) final_path_ = resolved;
  }
  // The temporary file sits beside the named one, so that renaming it stays
  // within one file system.
  size_t slash = final_path_.rfind('/');
  size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string pattern = final_path_.substr(0, base_at);
  pattern += '.';
  pattern.append(final_path_, base_at, std::string::npos);
  pattern += ".XXXXXX";
  if (pattern.size() >= PATH_MAX) throw ExportError{path, "the path is too long"};

  // The termination signals wait while the file is made and its name is
  // handed to their handler: one arriving in between removes it too.
  const sigset_t termination = pi0::termination_signals();
  sigset_t previous_mask;
  sigprocmask(SIG_BLOCK, &termination, &previous_mask);
  std::string temporary = pattern;
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  int error = errno;
  if (fd >= 0) {
    temporary_path_ = temporary;
    slot_ = arm(temporary_path_.c_str());
  }
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  if (fd < 0) throw ExportError{path, "cannot be created (" + system_message(error) + ")"};
  // mkstemp makes the file private; give it the permissions the named file
  // has, or those a newly created file would get.
  mode_t mode = 0;
  if (exists) {
    mode = info.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  fd_ = fd;
  owns_fd_ = true;
}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

void OutputFile::discard() {
  close_descriptor();
  if (!temporary_path_.empty()) {
    ::unlink(temporary_path_.c_str());
    disarm(slot_);
    temporary_path_.clear();
  }
}

void OutputFile::close_descriptor() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
  owns_fd_ = false;
  fd_ = -1;
}

// Closes the file but leaves its temporary name to the destructor: close()
// runs on a worker thread, and the table of temporary names is changed on
// the thread that opens and commits the outputs only.
void OutputFile::fail(int error) {
  close_descriptor();
  throw ExportError{name_, "cannot be written" +
                               (error != 0 ? " (" + system_message(error) + ")" : std::string())};
}

bool OutputFile::write_failed() const {
  return buffer_->error() != 0 || !*stream_ ||
         (compressor_ && !compressor_->compressor_error().empty());
}

// The system's reason for a refused write, else the compressor's, if any.
void OutputFile::fail_writing() const {
  std::string reason;
  if (buffer_->error() != 0)
    reason = system_message(buffer_->error());
  else if (compressor_)
    reason = compressor_->compressor_error();
  throw ExportError{name_, "cannot be written" + (reason.empty() ? reason : " (" + reason + ")")};
}

void OutputFile::check() const {
  if (!stream_) return;
  if (write_failed()) fail_writing();
}

void OutputFile::close() {
  if (closed_) return;
  stream();
  stream_->flush();
  // A compressed stream gets its end now, only after a whole export.
  if (compressor_ && !write_failed() && !compressor_->finish()) stream_->setstate(std::ios::badbit);
  if (write_failed()) {
    close_descriptor();
    fail_writing();
  }
  if (owns_fd_) {
    const int closed = ::close(fd_);
    const int error = errno;
    owns_fd_ = false;
    fd_ = -1;
    if (closed != 0) fail(error);
  }
  stream_.reset();
  compressor_.reset();
  buffer_.reset();
  closed_ = true;
}

void OutputFile::commit() {
  close();
  if (!temporary_path_.empty()) {
    if (::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
      int error = errno;
      discard();
      throw ExportError{name_, "cannot be given its name (" + system_message(error) + ")"};
    }
    disarm(slot_);
    temporary_path_.clear();
  }
  committed_ = true;
}

void OutputFile::withdraw() {
  if (committed_ && !final_path_.empty()) ::unlink(final_path_.c_str());
}

void OutputFile::commit_keeping_previous() {
  close();
  struct stat info {};
  if (!temporary_path_.empty() && ::lstat(final_path_.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    // A second name for the file there now, beside it: the rename below
    // takes only its first name.
    const size_t slash = final_path_.rfind('/');
    const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    std::string pattern =
        final_path_.substr(0, base_at) + "." + final_path_.substr(base_at) + ".before.XXXXXX";
    for (int attempt = 0;; ++attempt) {
      std::string name = pattern;
      const int fd = ::mkstemp(name.data());
      if (fd < 0) {
        const int error = errno;
        discard();
        throw ExportError{name_,
                          "cannot keep the file of this name while the parts get "
                          "their names (" +
                              system_message(error) + ")"};
      }
      ::close(fd);
      ::unlink(name.c_str());
      if (::link(final_path_.c_str(), name.c_str()) == 0) {
        previous_path_ = name;
        break;
      }
      const int error = errno;
      if (error == EEXIST && attempt < 100) continue;
      discard();
      throw ExportError{name_,
                        "cannot keep the file of this name while the parts get their "
                        "names (" +
                            system_message(error) + ")"};
    }
  }
  try {
    commit();
  } catch (...) {
    forget_previous();
    throw;
  }
}

void OutputFile::restore() {
  if (!committed_ || final_path_.empty()) return;
  if (!previous_path_.empty()) {
    ::rename(previous_path_.c_str(), final_path_.c_str());
    previous_path_.clear();
  } else {
    ::unlink(final_path_.c_str());
  }
}

void OutputFile::forget_previous() {
  if (previous_path_.empty()) return;
  ::unlink(previous_path_.c_str());
  previous_path_.clear();
}

}  // namespace pi0hepmc
