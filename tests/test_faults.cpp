// Faults, signals and hostile conditions, tried on the real binary: every
// failure ends in its diagnostic, and every result file is left either
// untouched or holding whole records of this run only: the first records
// of the undisturbed run. Every table here runs each of its rows on both
// sources of random numbers (the legacy sequence and --seed) and on one
// thread and several; the events a run must hold come from the plain
// reference of tests/reference_events.h, never from another run of the
// event loop.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/reference_events.h"
#include "tests/sanitizers.h"

namespace pi0test {
namespace {

constexpr int kNobody = 65534;
const std::string kOldContent = "old content\n";
const char* const kResultFiles[] = {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"};
// The title and the header of events.dat: the records before the first event.
constexpr size_t kEventsHeaderRecords = 8;
constexpr size_t kEventRecordBytes = 62;

// ---------------------------------------------------------------------------
// The columns every table runs its rows on

enum class Source { kLegacy, kSeeded };
enum class Threads { kOne, kMany };

constexpr uint64_t kSeed = 11;

std::vector<std::string> column_arguments(Source source, Threads threads) {
  std::vector<std::string> arguments{"--threads", threads == Threads::kOne ? "1" : "4"};
  if (source == Source::kSeeded) {
    arguments.push_back("--seed");
    arguments.push_back(std::to_string(kSeed));
  }
  return arguments;
}

ReferenceSource reference_source(Source source) {
  ReferenceSource reference;
  reference.counter = source == Source::kSeeded;
  reference.seed = kSeed;
  return reference;
}

std::string column_name(Source source, Threads threads) {
  return std::string(source == Source::kLegacy ? "Legacy" : "Seeded") +
         (threads == Threads::kOne ? "_OneThread" : "_FourThreads");
}

const Source kSources[] = {Source::kLegacy, Source::kSeeded};
const Threads kThreadCounts[] = {Threads::kOne, Threads::kMany};

// ---------------------------------------------------------------------------
// Cards, their tables and the events they must give

// A run card whose selection pair the test knows without reading its text,
// with the fixture tables of its pair or, for carbon, a table of its own.
struct Card {
  std::string nevent;
  int iproc = 1;
  int itarget = 1;
  std::string teta = "2.0";
  std::string xmin = "0.9";
  std::string dx = "0.01";
  double (*nic)(int record) = nullptr;  // NIC.dat's values, when not the fixture's

  std::string text() const {
    return run_card(nevent, std::to_string(iproc), std::to_string(itarget), teta, xmin, dx);
  }
  // One of the four pairs there are tables for; a run of any other stops
  // with 71 even undisturbed.
  bool known_pair() const { return (iproc == 1 || iproc == 2) && (itarget == 1 || itarget == 2); }

  void write_tables(const WorkDir& dir) const {
    pi0test::write_tables(dir, iproc, itarget);
    if (nic != nullptr) dir.write("NIC.dat", table(2150, nic));
  }

  // The card's angle slot, its centre and its grid row, the plain way.
  ReferenceCard reference() const {
    ReferenceCard card;
    const auto ITETA = static_cast<int>(std::stod(teta) / 0.1) + 1;
    const bool fine = iproc == 1 && itarget == 1;
    card.TETA_C = fine ? static_cast<double>(ITETA - 1) * 0.1 + 0.05
                       : std::trunc(static_cast<double>(ITETA - 1) / 5.0) * 0.5 + 0.25;
    card.XMIN = std::stod(xmin);
    if (nic != nullptr) {
      card.cell = [values = nic, ITETA](int j) {
        return j < 479 || j > 521 ? 0.0 : values((ITETA - 1) * 43 + (j - 478)) * 0.76;
      };
    } else {
      card.cell = [iproc = iproc, itarget = itarget, ITETA](int j) {
        return fixture_cell(iproc, itarget, ITETA, j);
      };
    }
    return card;
  }
};

// A short carbon run, and longer ones that write a few hundred kilobytes to
// megabytes of events, enough to be caught while they write.
const Card kShortCard{"5"};
const Card kBigCard{"20000", 1, 1, "2.0", "0.0"};
const Card kPipeCard{"20000"};

// One positive cell among the 520 energy bins reached from XMIN = 0: the
// trials rarely accept, so a run writes slowly enough to be caught after a
// given number of bytes.
double single_cell(int record) {
  return record % 43 == 22 ? 1.0 : 0.0;
}
// A run that does not end before a signal does.
const Card kEndlessCard{"2147483647", 1, 1, "2.0", "0.0", "0.01", single_cell};

// Events that never come: every reachable cell holds 1 but the envelope is
// 1E+30, from the cell of bin 521, which no trial reaches.
double hopeless_cells(int record) {
  const int e = (record - 1) % 43 + 1;
  return e <= 40 ? 1.0 : e == 43 ? 1.0e30 : 0.0;
}
const Card kHopelessCard{"1000", 1, 1, "2.0", "0.9", "0.01", hopeless_cells};

// An event of billions of trials: one reachable cell of 1 under an envelope
// of 1E+300, so a trial is accepted only by an acceptance draw of exactly 0.
double billion_trial_cells(int record) {
  const int e = (record - 1) % 43 + 1;
  return e == 41 ? 1.0 : e == 43 ? 1.0e300 : 0.0;
}
const Card kBillionTrialCard{"1000", 1, 1, "2.0", "0.05", "0.01", billion_trial_cells};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_records(const std::string& text) {
  size_t records = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++records;
  return records;
}

// Where the records after the first `records` begin.
size_t after_records(const std::string& text, size_t records) {
  size_t at = 0;
  for (size_t i = 0; i < records && at != std::string::npos; ++i) {
    at = text.find("\r\n", at);
    if (at != std::string::npos) at += 2;
  }
  return at == std::string::npos ? text.size() : at;
}

// Whole files of megabytes: a mismatch is reported by its first differing
// byte, never as a diff of the two.
void expect_same_content(const std::string& name, const std::string& actual,
                         const std::string& expected) {
  if (actual == expected) return;
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  ADD_FAILURE() << name << ": " << actual.size() << " bytes where " << expected.size()
                << " were expected, first difference at byte " << at;
}

// The records of a run's events as the reference makes them.
std::string reference_records(const Card& card, Source source, int64_t first, int64_t count) {
  return reference_event_records(card.reference(), reference_source(source), first, count);
}

// The files of a run of `card` that ends undisturbed, on one thread. Its
// events are checked against the reference before anything is compared
// with them.
std::map<std::string, std::string> undisturbed_run(const Card& card, Source source) {
  WorkDir dir;
  card.write_tables(dir);
  dir.write("in.dat", card.text());
  dir.create_result_files();
  RunResult result = dir.run(with_arguments(column_arguments(source, Threads::kOne)));
  EXPECT_EQ(result.exit_status, card.known_pair() ? 0 : 71) << result.standard_error;
  std::map<std::string, std::string> files;
  for (const char* name : kResultFiles) files[name] = dir.read(name);
  const std::string& events = files.at("events.dat");
  const size_t first_event = after_records(events, kEventsHeaderRecords);
  if (card.known_pair()) {
    expect_same_content("the undisturbed run's events", events.substr(first_event),
                        reference_records(card, source, 0, std::stoll(card.nevent)));
  }
  return files;
}

// The records a run writes before its first event: the title of each file
// and the header of events.dat, from a run of the card without events.
struct Headers {
  std::string events;  // title and header
  std::string title;   // the title record of d2sdtetadx.dat and dsdteta.dat
};

Headers headers_of(const Card& card) {
  Card no_events = card;
  no_events.nevent = "0";
  WorkDir dir;
  no_events.write_tables(dir);
  dir.write("in.dat", no_events.text());
  dir.create_result_files();
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string dsdteta = dir.read("dsdteta.dat");
  return {dir.read("events.dat"), dsdteta.substr(0, after_records(dsdteta, 1))};
}

// A test name part from words: "input is a link loop" gives InputIsALinkLoop.
std::string identifier(const std::string& words) {
  std::string name;
  bool word_start = true;
  for (char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

// ---------------------------------------------------------------------------
// The fault matrix: one row per fault, each its own test on every column

// What a result file may hold after a failed run.
enum class FileState {
  kUntouched,     // exactly what it held before
  kWholeRecords,  // whole records of this run, the first ones of an undisturbed run
  kComplete,      // all of the undisturbed run's records: the run went on
  kNotAFile,      // a pipe or a device: nothing to look at
};

void expect_state(const std::string& name, const std::string& content, FileState state,
                  const std::string& undisturbed) {
  SCOPED_TRACE(name);
  switch (state) {
    case FileState::kUntouched:
      EXPECT_EQ(content, kOldContent);
      break;
    case FileState::kWholeRecords:
      EXPECT_TRUE(content.empty() || content.substr(content.size() - 2) == "\r\n")
          << "the file ends inside a record: ..."
          << content.substr(content.size() - std::min<size_t>(content.size(), 40));
      ASSERT_LE(content.size(), undisturbed.size());
      if (undisturbed.compare(0, content.size(), content) != 0)
        expect_same_content("the records of this run", content,
                            undisturbed.substr(0, content.size()));
      break;
    case FileState::kComplete:
      expect_same_content("the records of this run", content, undisturbed);
      break;
    case FileState::kNotAFile:
      break;
  }
}

// Made before a row runs and undone after it: a pipe's reader, a mount.
struct Fault {
  std::optional<std::string> skip;  // why the row cannot run here
  std::function<void()> undo;
};

using MakeFault = std::function<Fault(const WorkDir&, RunOptions&)>;

struct FaultRow {
  std::string name;
  Card card;
  MakeFault make_fault;
  int status;              // as the shell sees it
  std::string diagnostic;  // standard error up to the listing, "<DIR>" for the directory
  FileState events;
  FileState d2sdtetadx;
  FileState dsdteta;
  // The run whose first records those of a failed run must be, when not the
  // row's own card undisturbed.
  std::optional<Card> undisturbed_card = std::nullopt;
};

Fault nothing_to_undo() {
  return {};
}

Fault remove_file(const WorkDir& dir, const std::string& name) {
  dir.remove(name);
  return {};
}

Fault directory_instead(const WorkDir& dir, const std::string& name) {
  dir.remove(name);
  mkdir(dir.file_path(name).c_str(), 0755);
  return {};
}

Fault link_loop(const WorkDir& dir, const std::string& name) {
  dir.remove(name);
  symlink(name.c_str(), dir.file_path(name).c_str());
  return {};
}

Fault link_to(const WorkDir& dir, const std::string& name, const std::string& target) {
  dir.remove(name);
  symlink(target.c_str(), dir.file_path(name).c_str());
  return {};
}

// Root passes every permission check: a refused access is tried as an
// ordinary user, with everything but the refused file open to that user.
// That user must be able to enter the working directory (the run's copy of
// pi0gen is kept there).
Fault refuse_access(const WorkDir& dir, const std::string& name, mode_t mode, RunOptions& options) {
  if (geteuid() == 0) {
    if (std::optional<std::string> closed = dir.closed_to_others()) return {closed, {}};
    chmod(dir.path().c_str(), 0777);
    for (const char* file : {"in.dat", "NIC.dat", "events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
      chmod(dir.file_path(file).c_str(), 0666);
    options.user = kNobody;
  }
  chmod(dir.file_path(name).c_str(), mode);
  return {};
}

// events.dat a device on which every write fails for want of space.
Fault full_device(const WorkDir& dir) {
  auto device = std::make_shared<FullDevice>(dir);
  link_to(dir, "events.dat", device->path());
  return {std::nullopt, [device] {}};
}

// A pipe in place of events.dat whose reader opens it and goes away at once.
Fault pipe_without_reader(const WorkDir& dir) {
  dir.remove("events.dat");
  const std::string fifo = dir.file_path("events.dat");
  mkfifo(fifo.c_str(), 0644);
  auto reader = std::make_shared<std::thread>([fifo] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  });
  return {std::nullopt, [reader, fifo] {
            // Releases the reader should the run never have opened the pipe.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
            reader->join();
          }};
}

// Some of the result files on a small file system of their own, which the
// run fills, each holding `content` before the run.
Fault small_file_system(const WorkDir& dir, const std::string& size, std::vector<std::string> names,
                        const std::string& content = kOldContent) {
  const std::string mount_point = dir.file_path("small");
  mkdir(mount_point.c_str(), 0755);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
    return {"no small file system can be mounted here: " + std::string(std::strerror(errno)), {}};
  for (const std::string& name : names) {
    std::ofstream(mount_point + "/" + name) << content;
    link_to(dir, name, "small/" + name);
  }
  return {std::nullopt, [mount_point] { umount2(mount_point.c_str(), MNT_DETACH); }};
}

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow memory, so no address-space limit small enough to
// matter lets them start.
Fault address_space_limit(RunOptions& options, rlim_t kib) {
  if (kSanitizedBuild)
    return {"a sanitizer cannot start under an address-space limit of a few megabytes", {}};
  options.address_space_limit = kib << 10;
  return {};
}

Fault memory_limit(const WorkDir& dir, RunOptions& options) {
  Fault limited = address_space_limit(options, rlim_t{256} << 10);
  if (limited.skip) return limited;
  return link_to(dir, "in.dat", "/dev/zero");
}

std::string file_line(int number, const char* text, int unit, const char* file) {
  return "forrtl: severe (" + std::to_string(number) + "): " + text + ", unit " +
         std::to_string(unit) + ", file <DIR>/" + file + "\n";
}

std::vector<FaultRow> fault_rows() {
  using S = FileState;
  const auto untouched = S::kUntouched;
  const auto whole = S::kWholeRecords;
  std::vector<FaultRow> rows;
  // Each input missing, a directory, a link loop, unreadable.
  for (const auto& [name, unit] : {std::pair<std::string, int>{"in.dat", 1}, {"NIC.dat", 3}}) {
    const char* file = name == "in.dat" ? "in.dat" : "NIC.dat";
    rows.push_back({"missing input " + name, kShortCard,
                    [name](const WorkDir& d, RunOptions&) { return remove_file(d, name); }, 29,
                    file_line(29, "file not found", unit, file), untouched, untouched, untouched});
    rows.push_back({"input " + name + " is a directory", kShortCard,
                    [name](const WorkDir& d, RunOptions&) { return directory_instead(d, name); },
                    39, "forrtl: Is a directory\n" + file_line(39, "error during read", unit, file),
                    untouched, untouched, untouched});
    rows.push_back(
        {"input " + name + " is a link loop", kShortCard,
         [name](const WorkDir& d, RunOptions&) { return link_loop(d, name); }, 30,
         "forrtl: Too many levels of symbolic links\n" + file_line(30, "open failure", unit, file),
         untouched, untouched, untouched});
    rows.push_back(
        {"input " + name + " unreadable", kShortCard,
         [name](const WorkDir& d, RunOptions& o) { return refuse_access(d, name, 0000, o); }, 9,
         file_line(9, "permission to access file denied", unit, file), untouched, untouched,
         untouched});
  }
  // Each result file missing, a directory, read-only; events.dat on a full device.
  for (const auto& [name, unit] :
       {std::pair<std::string, int>{"d2sdtetadx.dat", 2}, {"dsdteta.dat", 7}, {"events.dat", 8}}) {
    const char* file = name == "events.dat"    ? "events.dat"
                       : name == "dsdteta.dat" ? "dsdteta.dat"
                                               : "d2sdtetadx.dat";
    rows.push_back({"missing result file " + name, kShortCard,
                    [name](const WorkDir& d, RunOptions&) { return remove_file(d, name); }, 29,
                    file_line(29, "file not found", unit, file),
                    name == "events.dat" ? S::kNotAFile : untouched,
                    name == "d2sdtetadx.dat" ? S::kNotAFile : untouched,
                    name == "dsdteta.dat" ? S::kNotAFile : untouched});
    rows.push_back({"result file " + name + " is a directory", kShortCard,
                    [name](const WorkDir& d, RunOptions&) { return directory_instead(d, name); },
                    30, "forrtl: Is a directory\n" + file_line(30, "open failure", unit, file),
                    name == "events.dat" ? S::kNotAFile : untouched,
                    name == "d2sdtetadx.dat" ? S::kNotAFile : untouched,
                    name == "dsdteta.dat" ? S::kNotAFile : untouched});
    rows.push_back(
        {"result file " + name + " read-only", kShortCard,
         [name](const WorkDir& d, RunOptions& o) { return refuse_access(d, name, 0444, o); }, 9,
         file_line(9, "permission to access file denied", unit, file), untouched, untouched,
         untouched});
  }
  rows.push_back(
      {"events.dat is /dev/full", kShortCard,
       [](const WorkDir& d, RunOptions&) { return full_device(d); }, 38,
       "forrtl: No space left on device\n" + file_line(38, "error during write", 8, "events.dat"),
       S::kNotAFile, whole, whole});
  rows.push_back(
      {"events.dat fills a small file system", kBigCard,
       [](const WorkDir& d, RunOptions&) { return small_file_system(d, "512k", {"events.dat"}); },
       38,
       "forrtl: No space left on device\n" + file_line(38, "error during write", 8, "events.dat"),
       whole, whole, whole});
  // NEVENT at the top of the 32-bit range, stopped by a file size limit: its
  // records are the first ones of a run of fewer events, which begin alike.
  rows.push_back({"NEVENT 2147483647 under a file size limit",
                  {"2147483647", 1, 1, "2.0", "0.0"},
                  [](const WorkDir&, RunOptions& o) {
                    o.file_size_limit = 1 << 20;
                    return nothing_to_undo();
                  },
                  38,
                  "forrtl: File too large\n" + file_line(38, "error during write", 8, "events.dat"),
                  whole,
                  whole,
                  whole,
                  kBigCard});
  rows.push_back({"a file size limit part way", kBigCard,
                  [](const WorkDir&, RunOptions& o) {
                    o.file_size_limit = 300000;
                    return nothing_to_undo();
                  },
                  38,
                  "forrtl: File too large\n" + file_line(38, "error during write", 8, "events.dat"),
                  whole, whole, whole});
  rows.push_back({"events.dat a pipe whose reader has gone", kBigCard,
                  [](const WorkDir& d, RunOptions&) { return pipe_without_reader(d); }, 38,
                  "forrtl: Broken pipe\n" + file_line(38, "error during write", 8, "events.dat"),
                  S::kNotAFile, whole, whole});
  // Closed standard descriptors: no diagnostic may land in a result file,
  // whichever file would have received descriptor 1 or 2. The pair (1, 3)
  // has no tables: the run stops with 71 after writing its headers.
  rows.push_back({"standard error closed at start",
                  {"10", 1, 3},
                  [](const WorkDir&, RunOptions& o) {
                    o.standard_error = Stream::closed();
                    return nothing_to_undo();
                  },
                  71,
                  "",
                  whole,
                  untouched,
                  untouched});
  rows.push_back({"standard output and error closed at start", kShortCard,
                  [](const WorkDir& d, RunOptions& o) {
                    o.standard_output = Stream::closed();
                    o.standard_error = Stream::closed();
                    return remove_file(d, "NIC.dat");
                  },
                  29, "", untouched, untouched, untouched});
  rows.push_back({"endless run card under a memory limit", kShortCard, memory_limit, 41,
                  "forrtl: severe (41): insufficient virtual memory\n", untouched, untouched,
                  untouched});
  rows.push_back({"an infinite cell in the chosen row", kShortCard,
                  [](const WorkDir& d, RunOptions&) {
                    d.write("NIC.dat", table(2150, [](int r) {
                              return r == 20 * 43 + 30 ? std::numeric_limits<double>::infinity()
                                                       : 0.5;
                            }));
                    return nothing_to_undo();
                  },
                  71,
                  "forrtl: severe (71): no event can be accepted: the envelope DSDE_MAX, the "
                  "largest DSDE(21, j) for the energy bins j = 469 to 1000, is infinite; change "
                  "TETA, XMIN or IPROC and ITARGET on the run card, or the tables\n",
                  whole, whole, whole});
  // The first refused write is the one reported, whichever file holds more
  // records not yet written: events.dat fills the file system while the
  // tables of the other two are still to come (empty files, so that even
  // their titles need room of their own)...
  rows.push_back(
      {"the result files on a 2 MB file system",
       {"100000"},
       [](const WorkDir& d, RunOptions&) {
         return small_file_system(d, "2m", {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}, "");
       },
       38,
       "forrtl: No space left on device\n" + file_line(38, "error during write", 8, "events.dat"),
       whole,
       whole,
       whole});
  // ... and with five events, a file size limit lets events.dat through and
  // stops the X table of d2sdtetadx.dat, before dsdteta.dat's table.
  for (const rlim_t kib : {1, 2}) {
    rows.push_back(
        {"a file size limit of " + std::to_string(kib) + " KiB with five events", kShortCard,
         [kib](const WorkDir&, RunOptions& o) {
           o.file_size_limit = kib << 10;
           return nothing_to_undo();
         },
         38, "forrtl: File too large\n" + file_line(38, "error during write", 2, "d2sdtetadx.dat"),
         whole, whole, whole});
  }
  // A thread the system refuses never aborts the run: under these limits
  // the run goes on with the threads it could start, to the same files.
  for (const rlim_t kib : {30000, 40000}) {
    rows.push_back({"an address space limit of " + std::to_string(kib) + " KiB", kBigCard,
                    [kib](const WorkDir&, RunOptions& o) { return address_space_limit(o, kib); }, 0,
                    "", S::kComplete, S::kComplete, S::kComplete});
  }
  return rows;
}

using FaultCase = std::tuple<FaultRow, Source, Threads>;

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsInItsDiagnosticWithNothingCorrupted) {
  const auto& [row, source, threads] = GetParam();
  WorkDir dir;
  row.card.write_tables(dir);
  dir.write("in.dat", row.card.text());
  for (const char* name : kResultFiles) dir.write(name, kOldContent);
  RunOptions options = with_arguments(column_arguments(source, threads));
  Fault fault = row.make_fault(dir, options);
  if (fault.skip) GTEST_SKIP() << *fault.skip;
  RunResult result = dir.run(options);
  // Read while the fault is still in place: a mounted file system, say.
  const FileState states[] = {row.events, row.d2sdtetadx, row.dsdteta};
  std::string contents[3];
  for (int i = 0; i < 3; ++i) {
    if (states[i] != FileState::kNotAFile) contents[i] = dir.read(kResultFiles[i]);
  }
  if (fault.undo) fault.undo();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, row.status) << result.standard_error;
  EXPECT_EQ(dir.diagnostic(result), row.diagnostic);
  const bool compared = std::any_of(std::begin(states), std::end(states), [](FileState state) {
    return state == FileState::kWholeRecords || state == FileState::kComplete;
  });
  if (!compared) return;
  const auto undisturbed = undisturbed_run(row.undisturbed_card.value_or(row.card), source);
  for (int i = 0; i < 3; ++i) {
    if (states[i] == FileState::kNotAFile) continue;
    expect_state(kResultFiles[i], contents[i], states[i], undisturbed.at(kResultFiles[i]));
  }
}

template <class Row>
std::vector<std::tuple<Row, Source, Threads>> on_every_column(const std::vector<Row>& rows) {
  std::vector<std::tuple<Row, Source, Threads>> cases;
  for (const Row& row : rows)
    for (Source source : kSources)
      for (Threads threads : kThreadCounts) cases.emplace_back(row, source, threads);
  return cases;
}

// A row's name with its column: "RowName_Seeded_FourThreads".
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return identifier(std::get<0>(info.param).name) + "_" +
         column_name(std::get<1>(info.param), std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(on_every_column(fault_rows())),
                         case_name<FaultCase>);

// ---------------------------------------------------------------------------
// A named pipe in place of events.dat, read at the pace of the test: the run
// cannot end before the test has read everything it writes.

// Whether a thread of the process is in the write() system call.
bool in_write(pid_t pid) {
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_write) return true;
  }
  return false;
}

class EventsPipe {
 public:
  explicit EventsPipe(const WorkDir& dir) : path_(dir.file_path("events.dat")) {
    dir.remove("events.dat");
    if (mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    // Opened without waiting for a writer; reads find nothing until the run
    // opens it, and the end of the data once the run has closed it again.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open the pipe");
  }
  ~EventsPipe() { close(fd_); }
  EventsPipe(const EventsPipe&) = delete;
  EventsPipe& operator=(const EventsPipe&) = delete;

  // Reads until `bytes` have arrived in all, the run has closed the pipe,
  // or the run has ended without opening it.
  void read_until(size_t bytes, const Child& run) {
    while (received_.size() < bytes) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) < 0 && errno != EINTR) return;
      if (ready.revents == 0) {
        if (run.has_ended() && !opened_) return;
        continue;
      }
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        opened_ = true;
        received_.append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || (ready.revents & POLLHUP) != 0) {
        return;  // the writer has gone
      }
    }
  }
  void read_all(const Child& run) { read_until(std::numeric_limits<size_t>::max(), run); }

  // Waits until the pipe is full and a thread of the run waits in write(),
  // blocked there; false if the run ended first.
  bool wait_until_writer_blocked(const Child& run) const {
    // A write of whole pages does not fill up a page begun by an earlier
    // write, so a full pipe may hold up to a page less than its capacity.
    const int nearly_full = fcntl(fd_, F_GETPIPE_SZ) - 4096;
    for (;;) {
      int unread = 0;
      if (ioctl(fd_, FIONREAD, &unread) == 0 && unread >= nearly_full && in_write(run.pid()))
        return true;
      if (run.has_ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const std::string& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool opened_ = false;
  std::string received_;
};

// ---------------------------------------------------------------------------
// Termination signals during a run

// Waits until events.dat has grown to `bytes`; false if the run ended first
// (a run that hangs ends at the hang guard).
bool wait_for_size(const WorkDir& dir, const Child& run, off_t bytes) {
  while (!run.has_ended()) {
    struct stat status {};
    if (stat(dir.file_path("events.dat").c_str(), &status) == 0 && status.st_size >= bytes)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// When the signal comes, and how.
struct SignalRow {
  std::string name;
  Card card;
  int signal_number = SIGTERM;
  off_t after_bytes = 0;  // of events.dat; the header's bytes at least
  std::chrono::milliseconds then{0};
  bool stopped_first = false;  // SIGSTOP before the signal, SIGCONT after it
  // Seeded rows only: a job and the first of the job's events the run makes
  // (--job J --events FIRST:COUNT), when not all of job 0's.
  bool seeded_only = false;
  uint64_t job = 0;
  int64_t first_event = 0;
  int64_t event_count = 0;
  // Moments drawn at random: this many runs, each signalled by one of the
  // three signals at a moment from the start up to `within`.
  int random_runs = 0;
  std::chrono::milliseconds within{0};
  // How long the run may take to end once signalled before the test calls
  // it hung; the default guard otherwise.
  std::optional<std::chrono::seconds> hang_guard = std::nullopt;
};

const int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::vector<SignalRow> signal_rows() {
  using std::chrono::milliseconds;
  constexpr off_t kHeaderBytes = 423;
  std::vector<SignalRow> rows;
  rows.push_back({"SIGTERM at the first event", kEndlessCard, SIGTERM, kHeaderBytes + 1});
  rows.push_back({"SIGINT after 256 KiB", kEndlessCard, SIGINT, 256 << 10});
  rows.push_back({"SIGHUP after 1 MiB", kEndlessCard, SIGHUP, 1 << 20});
  rows.push_back({"SIGTERM after 2 MiB", kEndlessCard, SIGTERM, 2 << 20});
  SignalRow stopped{"SIGTERM while stopped", kEndlessCard, SIGTERM, 512 << 10};
  stopped.stopped_first = true;
  rows.push_back(stopped);
  // Part of a long job, whose chunks are sampled far ahead of the writer.
  SignalRow part{"SIGTERM in part of a long job", {"6000000"}, SIGTERM, 4 << 20};
  part.seeded_only = true;
  part.job = 3;
  part.first_event = 1234567;
  part.event_count = 4000000;
  rows.push_back(part);
  // No event can come in reasonable time: the run ends on the signal with
  // the header alone, never with status 0.
  rows.push_back(
      {"SIGTERM while no event comes", kHopelessCard, SIGTERM, kHeaderBytes, milliseconds(300)});
  // A sampler deep inside an event of billions of trials does not hold up
  // the end: the run ends on the signal at once, where waiting for the
  // event would take minutes.
  SignalRow deep{"SIGINT inside an event of billions of trials", kBillionTrialCard, SIGINT,
                 kHeaderBytes, milliseconds(300)};
  deep.hang_guard = std::chrono::seconds(20);
  rows.push_back(deep);
  SignalRow random{"signals at random moments", kEndlessCard};
  random.seeded_only = true;
  random.random_runs = 8;
  random.within = milliseconds(400);
  rows.push_back(random);
  return rows;
}

// A whole-record prefix of `expected`.
void expect_prefix(const std::string& name, const std::string& actual,
                   const std::string& expected) {
  SCOPED_TRACE(name);
  EXPECT_TRUE(actual.empty() || actual.substr(actual.size() - 2) == "\r\n")
      << "the file ends inside a record";
  ASSERT_LE(actual.size(), expected.size());
  expect_same_content(name, actual, expected.substr(0, actual.size()));
}

// One run, signalled at its moment: events.dat holds the first records of
// the undisturbed run, each whole, and the run ends on the signal.
void signal_one_run(const SignalRow& row, Source source, Threads threads, const Headers& headers,
                    int signal_number, std::optional<std::chrono::milliseconds> at_random) {
  WorkDir dir;
  row.card.write_tables(dir);
  dir.write("in.dat", row.card.text());
  dir.create_result_files();
  std::vector<std::string> arguments = column_arguments(source, threads);
  if (row.event_count > 0) {
    for (const std::string& argument :
         {std::string("--job"), std::to_string(row.job), std::string("--events"),
          std::to_string(row.first_event) + ":" + std::to_string(row.event_count)})
      arguments.push_back(argument);
  }
  RunOptions options = with_arguments(arguments);
  Child run = dir.start(options);
  bool caught = true;
  if (at_random) {
    std::this_thread::sleep_for(*at_random);
  } else {
    caught = wait_for_size(dir, run, row.after_bytes);
    std::this_thread::sleep_for(row.then);
  }
  if (row.stopped_first) kill(run.pid(), SIGSTOP);
  const auto signalled = std::chrono::steady_clock::now();
  kill(run.pid(), signal_number);
  if (row.stopped_first) kill(run.pid(), SIGCONT);
  if (row.hang_guard) {
    while (!run.has_ended() && std::chrono::steady_clock::now() - signalled < *row.hang_guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!run.has_ended()) kill(run.pid(), SIGKILL);
  }
  RunResult result = run.wait();
  ASSERT_TRUE(caught) << "the run ended before the signal: " << result.standard_error;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, signal_number)
      << "exit status " << result.exit_status << ": " << result.standard_error;

  const std::string events = dir.read("events.dat");
  const size_t records = count_records(events);
  if (!at_random) {
    ASSERT_GE(records, kEventsHeaderRecords);
  }
  const int64_t count =
      records > kEventsHeaderRecords ? static_cast<int64_t>(records - kEventsHeaderRecords) : 0;
  ReferenceSource reference = reference_source(source);
  reference.job = row.job;
  expect_prefix("events.dat", events,
                headers.events + reference_event_records(row.card.reference(), reference,
                                                         row.first_event, count));
  expect_prefix("d2sdtetadx.dat", dir.read("d2sdtetadx.dat"), headers.title);
  expect_prefix("dsdteta.dat", dir.read("dsdteta.dat"), headers.title);
  if (!at_random) {
    // The signal came in the loop: the titles were written before it.
    EXPECT_EQ(dir.read("d2sdtetadx.dat"), headers.title);
    EXPECT_EQ(dir.read("dsdteta.dat"), headers.title);
  }
}

using SignalCase = std::tuple<SignalRow, Source, Threads>;

class SignalDuringTheRun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringTheRun, LeavesTheWholeRecordsOfAnUndisturbedRun) {
  const auto& [row, source, threads] = GetParam();
  const Headers headers = headers_of(row.card);
  if (row.random_runs == 0) {
    signal_one_run(row, source, threads, headers, row.signal_number, std::nullopt);
    return;
  }
  std::random_device entropy;
  const unsigned seed = entropy();
  std::mt19937 choose(seed);
  for (int i = 0; i < row.random_runs; ++i) {
    const int signal_number = kTerminationSignals[choose() % 3];
    const std::chrono::milliseconds moment(
        std::uniform_int_distribution<int64_t>(0, row.within.count())(choose));
    SCOPED_TRACE("run " + std::to_string(i) + " of moments drawn with seed " +
                 std::to_string(seed) + ": signal " + std::to_string(signal_number) + " after " +
                 std::to_string(moment.count()) + " ms");
    signal_one_run(row, source, threads, headers, signal_number, moment);
  }
}

std::vector<SignalCase> signal_cases() {
  std::vector<SignalCase> cases;
  for (const SignalCase& c : on_every_column(signal_rows()))
    if (!std::get<0>(c).seeded_only || std::get<1>(c) == Source::kSeeded) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Moments, SignalDuringTheRun, ::testing::ValuesIn(signal_cases()),
                         case_name<SignalCase>);

// ---------------------------------------------------------------------------
// Interruptions and a second run, on every column

using Column = std::tuple<Source, Threads>;

class Interruption : public ::testing::TestWithParam<Column> {
 protected:
  RunOptions column() const {
    return with_arguments(column_arguments(std::get<0>(GetParam()), std::get<1>(GetParam())));
  }
  Source source() const { return std::get<0>(GetParam()); }
};

std::string column_case_name(const ::testing::TestParamInfo<Column>& info) {
  return column_name(std::get<0>(info.param), std::get<1>(info.param));
}

// nohup: SIGHUP, ignored when the run starts, arrives while the run is in
// its loop (it cannot have ended: the test has not yet read all it writes)
// and changes nothing.
TEST_P(Interruption, HangupIgnoredAtStartStaysIgnored) {
  const auto undisturbed = undisturbed_run(kPipeCard, source());
  WorkDir dir;
  kPipeCard.write_tables(dir);
  dir.write("in.dat", kPipeCard.text());
  dir.create_result_files();
  EventsPipe pipe(dir);
  RunOptions options = column();
  options.ignored_signals = {SIGHUP};
  Child run = dir.start(options);
  pipe.read_until(256 << 10, run);
  ASSERT_GE(pipe.received().size(), size_t{256} << 10) << "the run ended early";
  ASSERT_FALSE(run.has_ended());
  kill(run.pid(), SIGHUP);
  pipe.read_all(run);
  RunResult result = run.wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  expect_same_content("events.dat", pipe.received(), undisturbed.at("events.dat"));
  EXPECT_EQ(dir.read("d2sdtetadx.dat"), undisturbed.at("d2sdtetadx.dat"));
  EXPECT_EQ(dir.read("dsdteta.dat"), undisturbed.at("dsdteta.dat"));
}

// events.dat a pipe whose reader takes nothing: the writer blocks, and a
// termination signal must end the run all the same.
TEST_P(Interruption, SignalEndsARunWhoseWriteIsBlocked) {
  WorkDir dir;
  kPipeCard.write_tables(dir);
  dir.write("in.dat", kPipeCard.text());
  dir.create_result_files();
  EventsPipe pipe(dir);
  Child run = dir.start(column());
  const bool blocked = pipe.wait_until_writer_blocked(run);
  kill(run.pid(), SIGTERM);
  RunResult result = run.wait();
  ASSERT_TRUE(blocked) << "the run ended before its write blocked: " << result.standard_error;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(dir.read("d2sdtetadx.dat"), headers_of(kPipeCard).title);
}

// A second run in the directory of a run still in its loop (held there by
// its events.dat, a pipe not yet read) stops before writing anything.
TEST_P(Interruption, SecondRunInTheSameDirectoryStopsBeforeWriting) {
  const auto undisturbed = undisturbed_run(kPipeCard, source());
  WorkDir dir;
  kPipeCard.write_tables(dir);
  dir.write("in.dat", kPipeCard.text());
  dir.create_result_files();
  EventsPipe pipe(dir);
  Child first = dir.start(column());
  pipe.read_until(1, first);
  ASSERT_FALSE(pipe.received().empty()) << "the first run did not start writing";
  RunResult second = dir.run(column());
  pipe.read_all(first);
  RunResult first_result = first.wait();
  EXPECT_EQ(second.exit_status, 43);
  EXPECT_EQ(dir.diagnostic(second),
            "forrtl: severe (43): file is in use by another run, unit 2, file "
            "<DIR>/d2sdtetadx.dat\n");
  EXPECT_EQ(first_result.exit_status, 0) << first_result.standard_error;
  expect_same_content("events.dat", pipe.received(), undisturbed.at("events.dat"));
  EXPECT_EQ(dir.read("d2sdtetadx.dat"), undisturbed.at("d2sdtetadx.dat"));
  EXPECT_EQ(dir.read("dsdteta.dat"), undisturbed.at("dsdteta.dat"));
}

INSTANTIATE_TEST_SUITE_P(Columns, Interruption,
                         ::testing::Combine(::testing::ValuesIn(kSources),
                                            ::testing::ValuesIn(kThreadCounts)),
                         column_case_name);

// ---------------------------------------------------------------------------
// Stops in the event loop itself

class EventLoopOn : public Interruption {};

// A fatal stop deep in the loop, after several chunks: the files are those
// of tests/golden/stop-in-loop and seeded-stop-in-loop, which
// tools/verify-golden computes on its own from the same card: every event
// before the first with X >= 10000 DX, then the stop at its bin NX(10001).
TEST_P(EventLoopOn, FatalStopInTheLoopLeavesTheFilesOfBefore) {
  const std::string golden = std::string(PI0GEN_SOURCE_DIR) + "/tests/golden/" +
                             (source() == Source::kSeeded ? "seeded-" : "") + "stop-in-loop/";
  WorkDir dir;
  write_tables(dir, 2, 1);
  dir.write("in.dat", run_card("100000", "2", "1", "2.0", "0.0", "9.9998e-5"));
  dir.create_result_files();
  RunOptions options = column();
  // The golden run's seed in place of the column's.
  if (source() == Source::kSeeded) options.arguments.back() = "17";
  RunResult result = dir.run(options);
  EXPECT_EQ(result.exit_status, 152);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (408): fort: (2): Subscript #1 of the array NX has value 10001 "
            "which is greater than the upper bound of 10000\n\n");
  for (const char* name : kResultFiles)
    expect_same_content(name, dir.read(name), read_whole(golden + name));
}

TEST_P(EventLoopOn, RefusedWriteInTheLoopStopsWith38AndWholeRecords) {
  WorkDir dir;
  kBigCard.write_tables(dir);
  dir.write("in.dat", kBigCard.text());
  dir.create_result_files();
  RunOptions options = column();
  options.file_size_limit = 1000000;
  RunResult result = dir.run(options);
  EXPECT_EQ(result.exit_status, 38);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: File too large\n" + file_line(38, "error during write", 8, "events.dat"));
  const std::string events = dir.read("events.dat");
  EXPECT_GT(events.size(), 500000u);
  expect_state("events.dat", events, FileState::kWholeRecords,
               undisturbed_run(kBigCard, source()).at("events.dat"));
}

INSTANTIATE_TEST_SUITE_P(Columns, EventLoopOn,
                         ::testing::Combine(::testing::ValuesIn(kSources),
                                            ::testing::ValuesIn(kThreadCounts)),
                         column_case_name);

}  // namespace
}  // namespace pi0test
