#include "tests/harness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace pi0test {

const char* const kListingHeader =
    "Image              PC        Routine            Line        Source             \n";

WorkDir::WorkDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/pi0gen-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

WorkDir::~WorkDir() {
  std::error_code ignored;
  // Undo anything a test made unreadable before removing the tree.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WorkDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(file_path(name), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string WorkDir::read(const std::string& name) const {
  std::ifstream in(file_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WorkDir::exists(const std::string& name) const {
  std::error_code ignored;
  return std::filesystem::exists(file_path(name), ignored);
}

void WorkDir::remove(const std::string& name) const {
  std::filesystem::remove(file_path(name));
}

void WorkDir::create_result_files() const {
  for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}) write(name, "");
}

Child WorkDir::start(const RunOptions& options) const {
  RunOptions here = options;
  here.directory = path_;
  if (options.user < 0) return pi0test::start(PI0GEN_PATH, here);
  // Another user may not reach the build tree (a clone in root's home, a
  // directory made by mktemp -d): it runs a copy in this directory, which
  // the test has opened to it.
  const std::string copy = file_path(".bin/pi0gen");
  if (!std::filesystem::exists(copy)) {
    std::filesystem::create_directories(file_path(".bin"));
    std::filesystem::copy_file(PI0GEN_PATH, copy);
    std::filesystem::permissions(file_path(".bin"), std::filesystem::perms::all);
    std::filesystem::permissions(
        copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
  return pi0test::start(copy, here);
}

std::optional<std::string> WorkDir::closed_to_others() const {
  namespace fs = std::filesystem;
  for (fs::path at = fs::path(path_).parent_path(); !at.empty(); at = at.parent_path()) {
    std::error_code error;
    const fs::perms perms = fs::status(at, error).permissions();
    if (error) return "cannot look at " + at.string() + ": " + error.message();
    if ((perms & fs::perms::others_exec) == fs::perms::none)
      return at.string() + " is closed to other users (set TMPDIR to a directory they can enter)";
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

RunResult WorkDir::run(const RunOptions& options) const {
  return start(options).wait();
}

std::string WorkDir::diagnostic(const RunResult& result) const {
  std::string text = result.standard_error;
  size_t listing = text.find(kListingHeader);
  if (listing != std::string::npos) text.resize(listing);
  for (size_t at = text.find(path_); at != std::string::npos; at = text.find(path_, at))
    text.replace(at, path_.size(), "<DIR>");
  return text;
}

FullDevice::FullDevice(const WorkDir& dir) : path_(dir.file_path("full-device")) {
  if (mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) return;
  path_ = "/dev/full";
  const char* base = std::getenv("TMPDIR");
  const std::string lock = std::string(base != nullptr ? base : "/tmp") + "/pi0gen-test-full.lock";
  lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + lock);
}

FullDevice::~FullDevice() {
  if (lock_fd_ >= 0) close(lock_fd_);
}

void InWorkDir::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  previous_ = cwd;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

void InWorkDir::TearDown() {
  ASSERT_EQ(chdir(previous_.c_str()), 0);
}

std::string run_card(const std::string& nevent, const std::string& iproc,
                     const std::string& itarget, const std::string& teta, const std::string& xmin,
                     const std::string& dx) {
  return nevent + "\n" + iproc + "\n" + itarget + "\n" + teta + "\n" + xmin + "\n" + dx + "\n";
}

std::string table(int records, double (*value)(int record)) {
  std::string text;
  char line[128];
  for (int r = 1; r <= records; ++r) {
    std::snprintf(line, sizeof line, "%d %d %.17g\n", r % 50, 10 * r, value(r));
    text += line;
  }
  return text;
}

std::string crlf(const std::vector<std::string>& records) {
  std::string text;
  for (const std::string& record : records) text += record + "\r\n";
  return text;
}

}  // namespace pi0test
