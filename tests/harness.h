#pragma once
// End-to-end harness: runs the built pi0gen in a fresh temporary working
// directory holding fixture files, and reads back its exit status, its
// standard error and the result files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/process/process.h"

namespace pi0test {

// How pi0gen is started: by default with no arguments, standard input from
// /dev/null, output and error captured, the sanitizer settings as its only
// environment, and the hang guard. The working directory is the WorkDir's.
using RunOptions = ProcessOptions;
using RunResult = Outcome;

inline RunOptions with_arguments(std::vector<std::string> arguments) {
  RunOptions options;
  options.arguments = std::move(arguments);
  return options;
}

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
  // Starts pi0gen here; its wait() collects what it wrote and how it ended.
  // A run as another user (options.user) runs a copy of pi0gen kept in this
  // directory, since that user may not reach the build tree.
  Child start(const RunOptions& options = {}) const;

  // Why another user cannot enter this directory (a directory above it
  // closed to others), or nothing when one can.
  std::optional<std::string> closed_to_others() const;

  // Standard error up to the call-stack listing, with this directory's path
  // replaced by "<DIR>".
  std::string diagnostic(const RunResult& result) const;

 private:
  std::string path_;
};

// A device like /dev/full (every write fails: no space left) for one test.
// A run locks its result files, so runs of tests in parallel that all wrote
// to the one /dev/full would find it locked by each other. Root makes a
// device node of its own in the working directory; anyone else gets
// /dev/full itself, held for this test alone through a lock file that the
// other tests using it wait for.
class FullDevice {
 public:
  explicit FullDevice(const WorkDir& dir);
  ~FullDevice();
  FullDevice(const FullDevice&) = delete;
  FullDevice& operator=(const FullDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_fd_ = -1;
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
