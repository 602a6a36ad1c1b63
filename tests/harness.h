#pragma once
// End-to-end harness: runs the built pi0gen in a fresh temporary working
// directory holding fixture files, and reads back its exit status, its
// standard error and the result files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pi0test {

struct RunResult {
  int exit_status = -1;  // as the shell sees it (low 8 bits), -1 if killed
  int signal = 0;        // the signal that ended it, 0 if it exited
  std::string standard_error;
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

  // Runs pi0gen here with no arguments, nothing on standard input and an
  // empty environment.
  RunResult run() const;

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
