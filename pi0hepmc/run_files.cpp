#include "pi0hepmc/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "pi0hepmc/decimal.h"
#include "xsec/model.h"

namespace pi0hepmc {
namespace {

// Records of the result files are at most 80 characters, then CR LF.
constexpr size_t kRecordWidth = 80;
constexpr size_t kReadBuffer = size_t{1} << 20;

// The X table runs up to 1.2 held in single precision.
constexpr double kXTableEnd = static_cast<double>(1.2f);

// An event energy read back from 7 significant digits lies within 5e-4 MeV
// of the generator's value, so its elasticity within 1e-7 of the X that was
// counted. Events closer than this to a bin edge may belong to either bin.
constexpr double kEdgeMargin = 1e-6;

struct Title {
  std::string_view record;
  int IPROC;
  int ITARGET;
};

// The run titles as records: the writer puts one blank in front of a text
// that starts a record, and the titles begin with a blank of their own.
constexpr Title kTitles[] = {
    {"  INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING", 1, 1},
    {"  INCOHERENT PI0 PHOPRODUCTION FROM LEAD WITH SHADOWING", 1, 2},
    {"  PI0 DUE TO OMEGA DECAY FROM CARBON", 2, 1},
    {"  PI0 DUE TO OMEGA DECAY FROM LEAD", 2, 2},
};

const std::string kWideSeparator = " " + std::string(65, '%');
const std::string kSeparator = " " + std::string(53, '%');

std::string system_message(int error) {
  return std::generic_category().message(error);
}

std::string count_text(int64_t n) {
  return std::to_string(n);
}

// ---------------------------------------------------------------------------
// Records

class RecordFile {
 public:
  RecordFile(const std::string& directory, const char* name) : directory_(directory), name_(name) {
    std::string path = directory + "/" + name;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      if (errno == ENOENT) throw ExportError{directory_, std::string(name_) + " is missing"};
      throw ExportError{directory_,
                        "cannot read " + std::string(name_) + " (" + system_message(errno) + ")"};
    }
    struct stat info {};
    if (fstat(fd_, &info) == 0) identity_ = {info.st_dev, info.st_ino};
    if (S_ISDIR(info.st_mode)) fail(std::string("is a directory, not a file"));
    buffer_ = std::make_unique<char[]>(kReadBuffer);
  }
  ~RecordFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The next record without its CR LF; false at the end of the file.
  bool next(std::string_view& record) {
    for (;;) {
      const char* start = buffer_.get() + begin_;
      size_t available = end_ - begin_;
      size_t look = std::min(available, kRecordWidth + 2);
      const char* line_end = static_cast<const char*>(std::memchr(start, '\n', look));
      if (line_end != nullptr) {
        size_t length = static_cast<size_t>(line_end - start);
        ++number_;
        if (length == 0 || start[length - 1] != '\r') fail_record("does not end in CR LF");
        if (length - 1 > kRecordWidth) fail_record("is longer than 80 characters");
        record = std::string_view(start, length - 1);
        begin_ += length + 1;
        return true;
      }
      if (available >= kRecordWidth + 2) {
        ++number_;
        fail_record("is longer than 80 characters");
      }
      if (at_end_) {
        if (available == 0) return false;
        ++number_;
        fail_record("is cut short: the file ends inside it");
      }
      refill();
    }
  }

  // Number of the record last returned (from 1).
  int64_t number() const { return number_; }
  const char* name() const { return name_; }
  std::pair<dev_t, ino_t> identity() const { return identity_; }

  [[noreturn]] void fail(const std::string& what) const {
    throw ExportError{directory_, std::string(name_) + " " + what};
  }
  [[noreturn]] void fail_record(const std::string& what) const {
    fail("record " + count_text(number_) + " " + what);
  }

 private:
  void refill() {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.get() + end_, kReadBuffer - end_);
      if (got > 0) {
        end_ += static_cast<size_t>(got);
        return;
      }
      if (got == 0) {
        at_end_ = true;
        return;
      }
      if (errno != EINTR) fail("cannot be read (" + system_message(errno) + ")");
    }
  }

  std::string directory_;
  const char* name_;
  int fd_ = -1;
  std::pair<dev_t, ino_t> identity_{};
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  int64_t number_ = 0;
};

// ---------------------------------------------------------------------------
// Fields

// Splits a record at blanks into at most `capacity` fields; returns how many
// it holds (capacity + 1 when there are more).
size_t split_fields(std::string_view record, std::string_view* fields, size_t capacity) {
  size_t count = 0;
  size_t at = 0;
  while (at < record.size()) {
    while (at < record.size() && record[at] == ' ') ++at;
    if (at == record.size()) break;
    size_t end = at;
    while (end < record.size() && record[end] != ' ') ++end;
    if (count == capacity) return capacity + 1;
    fields[count++] = record.substr(at, end - at);
    at = end;
  }
  return count;
}

template <class T>
bool parse_real(std::string_view text, T& value) {
  T parsed{};
  auto result =
      std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return false;
  if (!std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

bool parse_count(std::string_view text, int32_t& value) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && value >= 0;
}

// A header record: `label` exactly as written, then one double.
double labelled_value(const RecordFile& file, std::string_view record, std::string_view label) {
  std::string_view field;
  double value = 0;
  if (record.substr(0, label.size()) != label ||
      split_fields(record.substr(label.size()), &field, 1) != 1 || !parse_real(field, value)) {
    std::string_view name = label;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    file.fail_record("is not the \"" + std::string(name) + "\" record");
  }
  return value;
}

void expect_text(const RecordFile& file, std::string_view record, std::string_view text) {
  if (record != text) file.fail_record("is not the header record \"" + std::string(text) + "\"");
}

// Reads a header record, or says where the file stopped.
std::string_view header_record(RecordFile& file) {
  std::string_view record;
  if (file.next(record)) return record;
  if (file.number() == 0) file.fail("is empty: the run stopped before writing it, or never ran");
  file.fail("ends after record " + count_text(file.number()) +
            ", inside its header: the run did not finish");
}

// Record 1 of every result file: the title gives the selection pair. A run
// of a pair outside the four writes no title; its files start with the
// separator.
const Title& read_title(RecordFile& file, const std::string& separator) {
  std::string_view record = header_record(file);
  for (const Title& title : kTitles)
    if (record == title.record) return title;
  if (record == separator)
    file.fail("has no title record: the run's process and target are not one of the four pairs");
  file.fail_record("is not a run title");
}

// ---------------------------------------------------------------------------
// d2sdtetadx.dat and dsdteta.dat

struct XRow {
  double centre;
  double d2s;
  int32_t count;
};

struct XTableFile {
  const Title* title = nullptr;
  double XMIN = 0;
  double TETA_C = 0;
  double DTETA = 0;
  double SIGMA = 0;
  std::vector<XRow> rows;
  std::pair<dev_t, ino_t> identity{};
};

XTableFile read_x_table_file(const std::string& directory) {
  RecordFile file(directory, "d2sdtetadx.dat");
  XTableFile table;
  table.identity = file.identity();
  table.title = &read_title(file, kWideSeparator);
  expect_text(file, header_record(file), kWideSeparator);
  table.XMIN = labelled_value(file, header_record(file), "  PION ELASTICITY (XMIN):          ");
  table.TETA_C = labelled_value(file, header_record(file), "  PION POLAR ANGLE (DEG.):         ");
  table.DTETA = labelled_value(file, header_record(file), "  ANGULAR INTERVAL (+/-):          ");
  table.SIGMA = labelled_value(file, header_record(file), "  DIFFERENTIAL CS (MICROB/RAD):    ");
  expect_text(file, header_record(file), kWideSeparator);
  expect_text(file, header_record(file), "          DOUBLE DIFFERENTIAL CS (microbars/rad) ");
  expect_text(file, header_record(file), kWideSeparator);
  expect_text(file, header_record(file),
              "          X                    d^2s/dXdteta           # of pions");
  std::string_view record;
  std::string_view fields[3];
  while (file.next(record)) {
    XRow row{};
    if (split_fields(record, fields, 3) != 3 || !parse_real(fields[0], row.centre) ||
        !parse_real(fields[1], row.d2s) || !parse_count(fields[2], row.count))
      file.fail_record("is not a row of the X table (X, d2s/dXdteta, number of pions)");
    // The generator's X table has at most 10000 rows (its counters).
    if (table.rows.size() == 10000) file.fail_record("goes beyond the 10000 rows of an X table");
    table.rows.push_back(row);
  }
  if (table.rows.empty())
    file.fail("ends after its header, without the X table: the run did not finish");
  return table;
}

// dsdteta.dat is written last: complete, it says that the run finished.
std::pair<dev_t, ino_t> check_dsdteta(const std::string& directory, const XTableFile& table) {
  RecordFile file(directory, "dsdteta.dat");
  const Title& title = read_title(file, kSeparator);
  if (&title != table.title)
    file.fail("has another run title than d2sdtetadx.dat: not from one run");
  expect_text(file, header_record(file), kSeparator);
  double xmin = labelled_value(file, header_record(file), "  PION ELASTICITY (XMIN):    ");
  if (xmin != table.XMIN)
    file.fail("has another XMIN than d2sdtetadx.dat (" + shortest(xmin) + " and " +
              shortest(table.XMIN) + "): not from one run");
  expect_text(file, header_record(file), kSeparator);
  expect_text(file, header_record(file), "          SINGLE DIFFERENTIAL CS (microbars/rad) ");
  expect_text(file, header_record(file), kSeparator);
  expect_text(file, header_record(file), "      TETA (DEG.)             ds/dteta");
  // Carbon incoherent production has 50 angle bins of 0.1 degree, every
  // other pair 10 of 0.5 degree.
  const int64_t rows = title.IPROC == 1 && title.ITARGET == 1 ? 50 : 10;
  std::string_view record;
  std::string_view fields[2];
  int64_t found = 0;
  while (file.next(record)) {
    double angle = 0;
    double value = 0;
    if (split_fields(record, fields, 2) != 2 || !parse_real(fields[0], angle) ||
        !parse_real(fields[1], value))
      file.fail_record("is not a row of the ds/dteta table (angle, ds/dteta)");
    if (++found > rows) file.fail("has more than its " + count_text(rows) + " ds/dteta rows");
  }
  if (found < rows)
    file.fail("holds " + count_text(found) + " of its " + count_text(rows) +
              " ds/dteta rows: the run did not finish");
  return file.identity();
}

// ---------------------------------------------------------------------------
// Bin width

// Truncation toward zero of a quotient that must give a 32-bit index.
bool index_of(double quotient, int64_t& index) {
  if (!(quotient > -2147483649.0 && quotient < 2147483648.0)) return false;
  index = static_cast<int64_t>(quotient);
  return true;
}

bool reproduces_table(double dx, double XMIN, const std::vector<double>& centres) {
  if (!(dx > 0) || !std::isfinite(dx)) return false;
  int64_t first = 0;
  int64_t last = 0;
  if (!index_of(XMIN / dx, first) || !index_of(kXTableEnd / dx, last)) return false;
  first += 1;
  last += 1;
  if (first < 1 || last - first + 1 != static_cast<int64_t>(centres.size())) return false;
  for (size_t k = 0; k < centres.size(); ++k) {
    double i_minus_1 = static_cast<double>(first - 1 + static_cast<int64_t>(k));
    double centre = i_minus_1 * dx + dx * 0.5;
    if (as_printed(centre) != centres[k]) return false;
  }
  return true;
}

double round_to_digits(double value, int digits) {
  char text[64];
  auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, digits - 1);
  double rounded = 0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// The value `estimate` rounded to `digits` significant digits, moved by
// `step` units of its last digit: m x 10^e read as a decimal.
double decimal_neighbour(double estimate, int digits, int step) {
  char text[64];
  auto written =
      std::to_chars(text, text + sizeof text, estimate, std::chars_format::scientific, digits - 1);
  std::string_view all(text, static_cast<size_t>(written.ptr - text));
  size_t e_at = all.find('e');
  std::string mantissa;
  for (char c : all.substr(0, e_at))
    if (c != '.') mantissa += c;
  int exponent = 0;
  std::string_view exponent_text = all.substr(e_at + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  int64_t m = 0;
  std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), m);
  m += step;
  if (m <= 0) return 0;
  std::string decimal = std::to_string(m) + "e" + std::to_string(exponent - (digits - 1));
  double value = 0;
  std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  return value;
}

// ---------------------------------------------------------------------------
// events.dat

struct EventsHeader {
  const Title* title = nullptr;
  double XMIN = 0;
  double TETA_C = 0;
  double DTETA = 0;
};

EventsHeader read_events_header(RecordFile& file) {
  EventsHeader header;
  header.title = &read_title(file, kSeparator);
  expect_text(file, header_record(file), kSeparator);
  header.XMIN = labelled_value(file, header_record(file), "  PION ELASTICITY (XMIN):      ");
  expect_text(file, header_record(file), "  PHOTON ENERGY = 5.2 GeV");
  header.TETA_C = labelled_value(file, header_record(file), "  PION POLAR ANGLE (DEG.):     ");
  header.DTETA = labelled_value(file, header_record(file), "  ANGULAR INTERVAL (+/-):      ");
  expect_text(file, header_record(file), kSeparator);
  expect_text(file, header_record(file),
              "  PX (MeV/c)     PY (MeV/c)     PZ (MeV/c)     EPI0 (MeV)");
  return header;
}

void expect_same(const RecordFile& file, const char* name, double here, double there) {
  if (here != there)
    file.fail("and d2sdtetadx.dat differ in " + std::string(name) + " (" + shortest(here) +
              " and " + shortest(there) + "): not from one run");
}

const Title& title_of(const RunSummary& run) {
  for (const Title& title : kTitles)
    if (title.IPROC == run.IPROC && title.ITARGET == run.ITARGET) return title;
  return kTitles[0];
}

}  // namespace

double as_printed(double value) {
  if (value == 0 || !std::isfinite(value)) return value;
  double magnitude = round_to_digits(std::fabs(value), 15);
  if (magnitude >= 0.1 && magnitude < 1e15) return round_to_digits(value, 15);
  return round_to_digits(value, 16);
}

double recover_dx(double XMIN, const std::vector<double>& centres, double hint) {
  if (centres.empty()) return 0;
  double estimate = centres.size() >= 2 ? (centres.back() - centres.front()) /
                                              static_cast<double>(centres.size() - 1)
                                        : hint;
  if (!(estimate > 0) || !std::isfinite(estimate)) return 0;
  // The centres are printed to 15 significant digits, so the estimate is
  // off by a few units of the 15th digit at most: the card's decimal is the
  // estimate rounded to its own length, or one or two units beside it.
  for (int digits = 1; digits <= 17; ++digits) {
    for (int step : {0, -1, 1, -2, 2}) {
      double candidate = decimal_neighbour(estimate, digits, step);
      if (reproduces_table(candidate, XMIN, centres)) return candidate;
    }
  }
  double up = estimate;
  double down = estimate;
  for (int i = 0; i < 256; ++i) {
    if (reproduces_table(up, XMIN, centres)) return up;
    if (reproduces_table(down, XMIN, centres)) return down;
    up = std::nextafter(up, std::numeric_limits<double>::infinity());
    down = std::nextafter(down, 0.0);
  }
  return 0;
}

// ---------------------------------------------------------------------------

struct EventReader::Impl {
  Impl(const RunSummary& run) : run(run), file(run.directory, "events.dat") {
    EventsHeader header = read_events_header(file);
    if (header.title != &title_of(run))
      file.fail("has another run title than d2sdtetadx.dat: not from one run");
    expect_same(file, "XMIN", header.XMIN, run.XMIN);
    expect_same(file, "TETA_C", header.TETA_C, run.TETA_C);
    expect_same(file, "DTETA", header.DTETA, run.DTETA);
  }

  const RunSummary& run;
  RecordFile file;
  int64_t count = 0;
};

EventReader::EventReader(const RunSummary& run) : impl_(std::make_unique<Impl>(run)) {}
EventReader::~EventReader() = default;

std::pair<dev_t, ino_t> EventReader::identity() const {
  return impl_->file.identity();
}

void EventReader::reject_record(const std::string& what) const {
  impl_->file.fail_record(what);
}

bool EventReader::next(EventFields& fields) {
  RecordFile& file = impl_->file;
  std::string_view record;
  if (!file.next(record)) {
    if (impl_->count < impl_->run.NEVENT)
      file.fail("ends after " + count_text(impl_->count) +
                " event records, but the X table of d2sdtetadx.dat counts " +
                count_text(impl_->run.NEVENT) + ": the run did not finish");
    return false;
  }
  if (impl_->count == impl_->run.NEVENT)
    file.fail("holds more event records than the " + count_text(impl_->run.NEVENT) +
              " that the X table of d2sdtetadx.dat counts: not the events of this run");
  std::string_view text[4];
  if (split_fields(record, text, 4) != 4 || !parse_real(text[0], fields[0]) ||
      !parse_real(text[1], fields[1]) || !parse_real(text[2], fields[2]) ||
      !parse_real(text[3], fields[3]))
    file.fail_record("is not an event record of four finite numbers (PX, PY, PZ, EPI0)");
  ++impl_->count;
  return true;
}

namespace {

void check_directory(const std::string& directory, std::pair<dev_t, ino_t>& identity) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) throw ExportError{directory, "no such directory"};
    throw ExportError{directory, "cannot be opened (" + system_message(errno) + ")"};
  }
  if (!S_ISDIR(info.st_mode)) throw ExportError{directory, "not a directory"};
  identity = {info.st_dev, info.st_ino};
  for (const char* name : {"d2sdtetadx.dat", "dsdteta.dat", "events.dat"}) {
    std::string path = directory + "/" + name;
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
      throw ExportError{directory, std::string(name) + " is missing"};
  }
}

// The bin width of the run's X table (see recover_dx).
double table_width(const RunSummary& run, const XTableFile& table) {
  std::vector<double> centres;
  centres.reserve(table.rows.size());
  double hint = 0;
  for (const XRow& row : table.rows) {
    centres.push_back(row.centre);
    // d2s/dXdteta = SIGMA / (DX * NEVENT) * count in a row with events.
    if (hint == 0 && row.count > 0 && row.d2s > 0)
      hint =
          run.SIGMA / row.d2s * (static_cast<double>(row.count) / static_cast<double>(run.NEVENT));
  }
  double dx = recover_dx(run.XMIN, centres, hint);
  if (dx == 0)
    throw ExportError{run.directory,
                      "d2sdtetadx.dat: the bin centres of the X table do not follow from one "
                      "bin width DX and XMIN"};
  return dx;
}

// Events per row of the X table, by their elasticity X = EPI0 / E_GAMMA.
// An event within the margin of a bin edge may count in either bin.
struct RowTally {
  std::vector<int64_t> sure;  // events certainly in row k
  std::vector<int64_t> edge;  // events in row k or row k + 1
};

// Reads every event record of the run and counts it in the rows of its X.
RowTally tally_events(RunSummary& run, size_t rows, const ProgressDisplay& display) {
  int64_t first = 0;
  index_of(run.XMIN / run.DX, first);
  first += 1;
  auto row_of = [&](double x) -> int64_t {
    int64_t bin = 0;
    if (!index_of(x / run.DX, bin)) return -1;
    return bin + 1 - first;
  };
  auto in_table = [&](int64_t row) { return row >= 0 && row < static_cast<int64_t>(rows); };

  RowTally tally{std::vector<int64_t>(rows, 0), std::vector<int64_t>(rows, 0)};
  EventReader events(run);
  run.identities[3] = events.identity();
  Progress progress(display, run.NEVENT, run.directory, "checked");
  EventFields fields;
  while (events.next(fields)) {
    double x = static_cast<double>(fields[3]) / pi0::E_GAMMA;
    int64_t low = row_of(x - kEdgeMargin);
    int64_t high = row_of(x + kEdgeMargin);
    if (!in_table(low) && !in_table(high))
      events.reject_record("holds an energy outside the X table of d2sdtetadx.dat");
    if (low == high || !in_table(high)) {
      ++tally.sure[static_cast<size_t>(low)];
    } else if (!in_table(low)) {
      ++tally.sure[static_cast<size_t>(high)];
    } else {
      ++tally.edge[static_cast<size_t>(low)];
    }
    progress.step();
  }
  progress.finish();
  return tally;
}

// The tally must give every row its count exactly. Events at an edge are
// given to the rows from the lowest up, as the counts require.
void check_tally(const RunSummary& run, const XTableFile& table, const RowTally& tally) {
  int64_t carried = 0;  // edge events that must count in this row
  for (size_t k = 0; k < table.rows.size(); ++k) {
    int64_t low = tally.sure[k] + carried;
    int64_t high = low + tally.edge[k];
    int64_t count = table.rows[k].count;
    if (count < low || count > high) {
      std::string found = count_text(low);
      if (high > low) found += " to " + count_text(high);
      throw ExportError{run.directory,
                        "the event energies of events.dat do not fill the X table of "
                        "d2sdtetadx.dat: its row at X = " +
                            shortest(table.rows[k].centre) + " counts " + count_text(count) +
                            ", events.dat has " + found + ": not the events of this run"};
    }
    carried = tally.edge[k] - (count - low);
  }
}

}  // namespace

RunSummary check_run(const std::string& directory, const ProgressDisplay& display) {
  RunSummary run;
  run.directory = directory;
  check_directory(directory, run.identities[0]);
  XTableFile table = read_x_table_file(directory);
  run.identities[1] = table.identity;
  run.identities[2] = check_dsdteta(directory, table);

  run.IPROC = table.title->IPROC;
  run.ITARGET = table.title->ITARGET;
  run.XMIN = table.XMIN;
  run.TETA_C = table.TETA_C;
  run.DTETA = table.DTETA;
  run.SIGMA = table.SIGMA;
  for (const XRow& row : table.rows) run.NEVENT += row.count;
  if (run.NEVENT == 0)
    throw ExportError{directory,
                      "the run has no events (NEVENT = 0): its cross-section cannot be carried "
                      "by event weights"};
  run.DX = table_width(run, table);
  check_tally(run, table, tally_events(run, table.rows.size(), display));
  return run;
}

}  // namespace pi0hepmc
