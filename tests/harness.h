#pragma once
// End-to-end harness: runs the built pi0gen in a fresh temporary working
// directory holding fixture files, and reads back its exit status, its
// standard error and the result files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace pi0test {

struct RunResult {
  int exit_status = -1;  // as the shell sees it (low 8 bits), -1 if killed
  int signal = 0;        // the signal that ended it, 0 if it exited
  bool timed_out = false;
  std::string standard_output;
  std::string standard_error;
};

// How pi0gen is started. By default: no arguments, standard input from
// /dev/null, output and error captured, an empty environment (sanitizer
// settings excepted), and killed after a minute.
struct RunOptions {
  std::vector<std::string> arguments;
  int timeout_seconds = 60;
  bool close_standard_output = false;  // start with descriptor 1 closed
  bool close_standard_error = false;   // start with descriptor 2 closed
  std::vector<int> ignored_signals;    // set to SIG_IGN, as nohup does for SIGHUP
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t address_space_limit = RLIM_INFINITY;
  bool single_processor = false;  // bound to one processor, as on a one-core machine
  int user = -1;                  // run as this user id (from root), -1 for ours
};

inline RunOptions with_arguments(std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  return options;
}

// A pi0gen started and not yet waited for.
struct Process {
  pid_t pid = -1;
  int output_fd = -1;
  int error_fd = -1;
  int timeout_seconds = 60;
};

class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file_path(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  void remove(const std::string& name) const;
  // The three result files, empty, as a run needs them.
  void create_result_files() const;

  // Runs pi0gen here and waits for it to end.
  RunResult run(const RunOptions& options = {}) const;
  // Starts pi0gen here; finish() waits for it and collects what it wrote.
  Process start(const RunOptions& options = {}) const;
  static RunResult finish(Process& process);

  // Standard error up to the call-stack listing, with this directory's path
  // replaced by "<DIR>".
  std::string diagnostic(const RunResult& result) const;

 private:
  std::string path_;
};

// For in-process tests of code that opens files by plain name: each test
// runs with a fresh temporary directory as its working directory.
class InWorkDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  WorkDir dir_;

 private:
  std::string previous_;
};

// The header line of the call-stack listing.
extern const char* const kListingHeader;

// A run card of six records, one value each.
std::string run_card(const std::string& nevent, const std::string& iproc,
                     const std::string& itarget, const std::string& teta, const std::string& xmin,
                     const std::string& dx);

// A table of `records` lines "angle energy value"; value(r) for record r (from 1).
std::string table(int records, double (*value)(int record));

// Joins lines with CR LF after each, the way the result files end records.
std::string crlf(const std::vector<std::string>& records);

}  // namespace pi0test
