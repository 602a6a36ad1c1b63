#include "tests/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

RunResult WorkDir::run() const {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (chdir(path_.c_str()) != 0) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Sanitizer settings pass through; nothing else of the environment.
    std::vector<std::string> keep;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) keep.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> environment;
    for (std::string& entry : keep) environment.push_back(entry.data());
    environment.push_back(nullptr);
    char* arguments[] = {const_cast<char*>(PI0GEN_PATH), nullptr};
    execve(PI0GEN_PATH, arguments, environment.data());
    _exit(127);
  }
  close(err_pipe[1]);
  RunResult result;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(err_pipe[0], chunk, sizeof chunk)) > 0)
    result.standard_error.append(chunk, static_cast<size_t>(got));
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string WorkDir::diagnostic(const RunResult& result) const {
  std::string text = result.standard_error;
  size_t listing = text.find(kListingHeader);
  if (listing != std::string::npos) text.resize(listing);
  for (size_t at = text.find(path_); at != std::string::npos; at = text.find(path_, at))
    text.replace(at, path_.size(), "<DIR>");
  return text;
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
