#include "pi0hepmc/run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi0hepmc/bin_width.h"
#include "pi0hepmc/decimal.h"
#include "pi0hepmc/events_file.h"
#include "pi0hepmc/record_file.h"
#include "pi0hepmc/regular_file.h"
#include "pi0hepmc/result_layout.h"
#include "textio/field_reading.h"
#include "textio/fields.h"
#include "textio/layout.h"
#include "textio/reader.h"
#include "xsec/integrals.h"
#include "xsec/model.h"
#include "xsec/run_card.h"

namespace pi0hepmc {
namespace {

// An event energy read back from 7 significant digits lies within 5e-4 MeV
// of the generator's value, so its elasticity within 1e-7 of the X that was
// counted. Events closer than this to a bin edge may belong to either bin.
constexpr double kEdgeMargin = 1e-6;

// SIGMA against the sum of its X table, d2s/dXdteta times DX: each row is
// written to 15 significant digits, so a thousand rows agree to about
// 1e-12 of SIGMA. A changed SIGMA differs by far more.
constexpr double kSigmaTolerance = 1e-9;

// A run card is six short records.
constexpr size_t kCardLimit = size_t{1} << 20;

// The run card's channel, as the generator numbers it.
constexpr int kCardChannel = 1;

std::string count_text(int64_t n) {
  return std::to_string(n);
}

// ---------------------------------------------------------------------------
// d2sdtetadx.dat and dsdteta.dat

struct XRow {
  double centre;
  double d2s;
  int32_t count;
};

struct XTableFile {
  ResultHeader header;
  std::vector<XRow> rows;
  std::pair<dev_t, ino_t> identity{};
};

XTableFile read_x_table_file(const std::string& directory) {
  RecordFile file(directory, pi0::kXTableFile.file_name);
  XTableFile table;
  table.identity = file.identity();
  table.header = read_header(file, pi0::kXTableFile);
  std::string_view record;
  while (file.next(record)) {
    std::array<double, 4> values{};
    if (!read_row(record, pi0::kXTableFile, values) || values[2] < 0)
      file.fail_record("is not a row of the X table (X, d2s/dXdteta, number of pions)");
    // The generator's X table has at most as many rows as its counters.
    if (table.rows.size() == static_cast<size_t>(pi0::kNxSize))
      file.fail_record("goes beyond the " + count_text(pi0::kNxSize) + " rows of an X table");
    table.rows.push_back({values[0], values[1], static_cast<int32_t>(values[2])});
  }
  if (table.rows.empty())
    file.fail("ends after its header, without the X table: the run did not finish");
  return table;
}

// dsdteta.dat is written last: complete, it says that the run finished.
// Its row at the run's angle TETA_C holds the run's SIGMA once more.
struct DsTable {
  std::pair<dev_t, ino_t> identity{};
  bool has_row_at_teta_c = false;
  double at_teta_c = 0;
};

DsTable check_dsdteta(const std::string& directory, const XTableFile& table) {
  RecordFile file(directory, pi0::kDsTableFile.file_name);
  const ResultHeader header = read_header(file, pi0::kDsTableFile);
  if (header.pair != table.header.pair)
    file.fail("has another run title than d2sdtetadx.dat: not from one run");
  if (header.values.XMIN != table.header.values.XMIN)
    file.fail("has another XMIN than d2sdtetadx.dat (" + shortest(header.values.XMIN) + " and " +
              shortest(table.header.values.XMIN) + "): not from one run");
  const int64_t rows = header.pair->angle_bins();
  DsTable ds;
  std::string_view record;
  int64_t found = 0;
  while (file.next(record)) {
    std::array<double, 4> values{};
    if (!read_row(record, pi0::kDsTableFile, values))
      file.fail_record("is not a row of the ds/dteta table (angle, ds/dteta)");
    if (++found > rows) file.fail("has more than its " + count_text(rows) + " ds/dteta rows");
    if (values[0] == table.header.values.TETA_C) {
      ds.has_row_at_teta_c = true;
      ds.at_teta_c = values[1];
    }
  }
  if (found < rows)
    file.fail("holds " + count_text(found) + " of its " + count_text(rows) +
              " ds/dteta rows: the run did not finish");
  if (!ds.has_row_at_teta_c)
    file.fail("has no row at the run's angle " + shortest(table.header.values.TETA_C) +
              " degrees (TETA_C of d2sdtetadx.dat): not from one run");
  ds.identity = file.identity();
  return ds;
}

// SIGMA stands three times in a run's files: in the header of
// d2sdtetadx.dat, in the row of dsdteta.dat at TETA_C (the same sum, so
// exactly), and as the sum of the X table's d2s/dXdteta column times DX
// (to rounding). A run whose copies disagree was changed after it ended.
void check_sigma_copies(const RunSummary& run, const XTableFile& table, const DsTable& ds) {
  if (ds.at_teta_c != run.SIGMA)
    throw ExportError{run.directory(),
                      "SIGMA is " + shortest(run.SIGMA) +
                          " in d2sdtetadx.dat but dsdteta.dat gives " + shortest(ds.at_teta_c) +
                          " at TETA_C = " + shortest(run.TETA_C) +
                          ": the copies of the run's cross-section disagree (a file was changed)"};
  double column = 0;
  for (const XRow& row : table.rows) column += row.d2s;
  const double from_table = column * run.DX;
  if (!(std::fabs(from_table - run.SIGMA) <= kSigmaTolerance * std::fabs(run.SIGMA)))
    throw ExportError{run.directory(),
                      "SIGMA is " + shortest(run.SIGMA) +
                          " in d2sdtetadx.dat but its X table gives " + shortest(from_table) +
                          " (d2s/dXdteta summed, times DX): the copies of the run's "
                          "cross-section disagree (a file was changed)"};
}

void check_directory(const std::string& directory, std::pair<dev_t, ino_t>& identity) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) throw ExportError{directory, "no such directory"};
    throw ExportError{directory, "cannot be opened (" + system_message(errno) + ")"};
  }
  if (!S_ISDIR(info.st_mode)) throw ExportError{directory, "not a directory"};
  identity = {info.st_dev, info.st_ino};
  for (const pi0::ResultFileLayout* layout : pi0::kResultFiles) {
    const std::string path = directory + "/" + std::string(layout->file_name);
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
      throw ExportError{directory, std::string(layout->file_name) + " is missing"};
  }
}

std::vector<double> centres_of(const XTableFile& table) {
  std::vector<double> centres;
  centres.reserve(table.rows.size());
  for (const XRow& row : table.rows) centres.push_back(row.centre);
  return centres;
}

// The bin width of the run's X table (see recover_dx), for a run without
// its card.
double table_width(const RunSummary& run, const XTableFile& table) {
  double hint = 0;
  for (const XRow& row : table.rows) {
    // d2s/dXdteta = SIGMA / (DX * NEVENT) * count in a row with events.
    if (hint == 0 && row.count > 0 && row.d2s > 0)
      hint =
          run.SIGMA / row.d2s * (static_cast<double>(row.count) / static_cast<double>(run.NEVENT));
  }
  double dx = recover_dx(run.XMIN, centres_of(table), hint);
  if (dx == 0)
    throw ExportError{run.directory(),
                      "d2sdtetadx.dat: the bin centres of the X table do not follow from one "
                      "bin width DX and XMIN"};
  return dx;
}

// ---------------------------------------------------------------------------
// The run card

// The card's text: the scan's record of it, or in.dat of a run directory
// (a run directory without one has none).
std::optional<std::string> card_text(const RunInput& input, std::string& card_name) {
  card_name = input.card_name;
  if (input.card) return input.card;
  card_name = pi0::kRunCardName;
  const std::string path = input.directory + "/" + pi0::kRunCardName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  std::string text;
  std::string problem;
  if (!read_small_file(path, kCardLimit, text, problem))
    throw ExportError{input.directory, card_name + " " + problem};
  return text;
}

// Reads the run card with the generator's own reader and checks that it is
// the card of these results; then XMIN and DX are the card's values.
void apply_card(RunSummary& run, const XTableFile& table) {
  std::string card_name;
  const std::optional<std::string> text = card_text(run.input, card_name);
  if (!text) return;
  auto refuse = [&](const std::string& what) {
    throw ExportError{run.directory(), card_name + " " + what};
  };
  pi0::InputChannel channel(kCardChannel);
  channel.open_memory(*text);
  const pi0::Expected<pi0::RunCard> read = pi0::read_run_card(channel);
  if (!read)
    refuse("is not a run card that pi0gen reads (it stops with diagnostic " +
           std::to_string(read.failure().number) + ")");
  const pi0::RunCard& card = *read;
  if (pi0::find_pair(card.IPROC, card.ITARGET) != run.pair)
    refuse("has IPROC " + std::to_string(card.IPROC) + " and ITARGET " +
           std::to_string(card.ITARGET) + ": not the card of this run");
  if (!pi0::same_double_field(card.XMIN, table.header.values.XMIN))
    refuse("has XMIN " + shortest(card.XMIN) + ", d2sdtetadx.dat " +
           shortest(table.header.values.XMIN) + ": not the card of this run");
  const pi0::AngleBin bin = pi0::choose_angle_bin(card);
  if (!pi0::same_double_field(bin.TETA_C, run.TETA_C))
    refuse("has TETA " + shortest(card.TETA) + ", in the angle bin at " + shortest(bin.TETA_C) +
           " degrees, but the results are at " + shortest(run.TETA_C) +
           ": not the card of this run");
  if (!dx_reproduces_table(card.DX, card.XMIN, centres_of(table)))
    refuse("has DX " + shortest(card.DX) +
           ", which does not give the X table of d2sdtetadx.dat: not the card of this run");
  run.XMIN = card.XMIN;
  run.DX = card.DX;
  run.card_read = true;
}

// ---------------------------------------------------------------------------
// The events against the X table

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
  Progress progress(display, run.NEVENT, run.directory(), "checked");
  run.prints.clear();
  run.prints.reserve(std::min<size_t>(kPrintEvents, static_cast<size_t>(run.NEVENT)));
  run.head.clear();
  EventFields fields;
  while (events.next(fields)) {
    if (run.head.size() < kHeadEvents) run.head.push_back(fields);
    if (run.prints.size() < kPrintEvents)
      run.prints.push_back(
          {fields[3], std::atan2(static_cast<double>(fields[1]), static_cast<double>(fields[0]))});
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

// The first events of the run, read without the others: what tells runs
// that drew the same random numbers, and the records are event records.
void read_head(RunSummary& run) {
  EventRange events(run, 0, std::min<int64_t>(run.NEVENT, static_cast<int64_t>(kPrintEvents)));
  run.identities[3] = events.identity();
  run.prints.clear();
  run.head.clear();
  EventFields fields;
  while (events.next(fields)) {
    if (run.head.size() < kHeadEvents) run.head.push_back(fields);
    run.prints.push_back(
        {fields[3], std::atan2(static_cast<double>(fields[1]), static_cast<double>(fields[0]))});
  }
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
      throw ExportError{run.directory(),
                        "the event energies of events.dat do not fill the X table of "
                        "d2sdtetadx.dat: its row at X = " +
                            shortest(table.rows[k].centre) + " counts " + count_text(count) +
                            ", events.dat has " + found + ": not the events of this run"};
    }
    carried = tally.edge[k] - (count - low);
  }
}

}  // namespace

RunSummary check_run(const RunInput& input, const ProgressDisplay& display, EventsCheck events) {
  RunSummary run;
  run.input = input;
  const std::string& directory = input.directory;
  check_directory(directory, run.identities[0]);
  XTableFile table = read_x_table_file(directory);
  run.identities[1] = table.identity;
  const DsTable ds = check_dsdteta(directory, table);
  run.identities[2] = ds.identity;

  run.pair = table.header.pair;
  run.XMIN = table.header.values.XMIN;
  run.TETA_C = table.header.values.TETA_C;
  run.DTETA = table.header.values.DTETA;
  run.SIGMA = table.header.values.SIGMA;
  for (const XRow& row : table.rows) run.NEVENT += row.count;
  if (run.NEVENT == 0)
    throw ExportError{directory,
                      "the run has no events (NEVENT = 0): its cross-section cannot be carried "
                      "by event weights"};
  apply_card(run, table);
  if (!run.card_read) run.DX = table_width(run, table);
  check_sigma_copies(run, table, ds);
  if (events == EventsCheck::kEveryRecord) {
    check_tally(run, table, tally_events(run, table.rows.size(), display));
  } else {
    read_head(run);
  }
  return run;
}

}  // namespace pi0hepmc
