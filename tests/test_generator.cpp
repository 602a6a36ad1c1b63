// Event generation end to end: the random source, golden runs of the four
// selection pairs, the invariants every run must keep, the sampled
// distribution against the grid row, and the edge runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "generator/random.h"
#include "tests/fixtures.h"
#include "tests/harness.h"
#include "tests/reference_events.h"
#include "tests/sanitizers.h"
#include "xsec/model.h"

namespace pi0test {
namespace {

// ---------------------------------------------------------------------------
// Random source

TEST(RandomSource, KnownStatesAndValues) {
  // The expected values follow a step of state = 69069 * state + 1 (mod 2^32) and a draw equal to
  // the new state's top 24 bits times 2^-24. For example, state 1 steps to 69070, and 69070 >> 8 =
  // 269, so the draw is 269 * 2^-24 = 1.6033649e-05. State 0 steps to 1, whose top bits are zero,
  // so the first draw is exactly 0.
  int32_t seed = 0;
  EXPECT_EQ(pi0::UNIFORM_DRAW(seed), 0.0f);
  EXPECT_EQ(seed, 1);
  EXPECT_EQ(pi0::UNIFORM_DRAW(seed), 1.6033649444580078e-05f);
  EXPECT_EQ(seed, 69070);
  EXPECT_EQ(static_cast<double>(pi0::UNIFORM_DRAW(seed)), 0.11074084043502808);
  EXPECT_EQ(seed, 475628535);

  // From state -1 the step gives -69068, which is 4294898228 as unsigned. Its top 24 bits are
  // 16776946, so the draw is 16776946 / 2^24 = 0.99998391, and the state really does wrap modulo
  // 2^32.
  seed = -1;  // the all-ones state
  EXPECT_EQ(static_cast<double>(pi0::UNIFORM_DRAW(seed)), 0.9999839067459106);
  EXPECT_EQ(static_cast<uint32_t>(seed), 4294898228u);
}

// The state that the next draw turns into `target`.
int32_t state_before(uint32_t target) {
  // 69069 * 2783094533 = 1 (mod 2^32): step back by inverting the step.
  return static_cast<int32_t>((target - 1u) * 2783094533u);
}

// Checks the edges of the 24-bit truncation. The states 0 to 255 all draw 0, and 256 draws the
// smallest positive value, 2^-24. Every state from 0xFFFFFF00 up draws 1 - 2^-24, so a draw never
// reaches 1.0. The state one below that range draws the next value down.
TEST(RandomSource, BoundaryStates) {
  for (uint32_t target : {0u, 1u, 128u, 255u}) {
    int32_t seed = state_before(target);
    EXPECT_EQ(pi0::UNIFORM_DRAW(seed), 0.0f) << target;
    EXPECT_EQ(static_cast<uint32_t>(seed), target);
  }
  int32_t seed = state_before(256u);
  EXPECT_EQ(static_cast<double>(pi0::UNIFORM_DRAW(seed)), 0x1p-24);
  for (uint32_t target : {4294967040u, 4294967100u, 4294967295u}) {
    int32_t s = state_before(target);
    EXPECT_EQ(static_cast<double>(pi0::UNIFORM_DRAW(s)), 0.99999994039535522) << target;
    EXPECT_EQ(static_cast<uint32_t>(s), target);
  }
  int32_t below = state_before(4294967039u);
  EXPECT_EQ(static_cast<double>(pi0::UNIFORM_DRAW(below)), 1.0 - 2 * 0x1p-24);
}

// ---------------------------------------------------------------------------
// Reading the result files back

std::vector<std::string> records(const std::string& text) {
  // Splits text into records ended by CR LF; the terminators are dropped. A final piece with no CR
  // LF is kept but marked, so any comparison with an expected record fails instead of silently
  // passing.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no CR LF>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    // Steps past the two-byte terminator. Text that ends exactly in CR LF therefore gives no empty
    // last record.
    start = end + 2;
  }
  return out;
}

// One event record: four single-precision values read back from 15-character columns.
struct Event {
  float px, py, pz, e;
};

// Skips the given number of header records, then reads every remaining record as an event. strtof
// with no end pointer gives 0 for an unreadable field, so a malformed record shows up as a failed
// invariant rather than as an error here.
std::vector<Event> events_of(const std::string& text, size_t header_records) {
  std::vector<Event> out;
  std::vector<std::string> lines = records(text);
  for (size_t i = header_records; i < lines.size(); ++i) {
    const std::string& r = lines[i];
    out.push_back({std::strtof(r.substr(0, 15).c_str(), nullptr),
                   std::strtof(r.substr(15, 15).c_str(), nullptr),
                   std::strtof(r.substr(30, 15).c_str(), nullptr),
                   std::strtof(r.substr(45, 15).c_str(), nullptr)});
  }
  return out;
}

// One row of the X table: bin centre, double differential cross section and event count, read from
// columns of 24, 24 and 12 characters.
struct XRow {
  double centre;
  double d2s;
  long count;
};

// The X table rows follow the 10 header records of d2sdtetadx.dat.
std::vector<XRow> x_rows(const std::string& text, size_t header_records = 10) {
  std::vector<XRow> out;
  std::vector<std::string> lines = records(text);
  for (size_t i = header_records; i < lines.size(); ++i) {
    const std::string& r = lines[i];
    out.push_back({std::strtod(r.substr(0, 24).c_str(), nullptr),
                   std::strtod(r.substr(24, 24).c_str(), nullptr),
                   std::strtol(r.substr(48, 12).c_str(), nullptr, 10)});
  }
  return out;
}

// The value of a header record starts at column 35, after its label.
double header_value(const std::string& record) {
  return std::strtod(record.substr(35).c_str(), nullptr);
}

using pi0::E_GAMMA;
using pi0::PI0_MASS;

// What every complete run keeps, whatever the tables.
void expect_invariants(const WorkDir& dir, int nevent, double dx, bool has_title) {
  // A title record, when present, shifts every header index by one.
  size_t title = has_title ? 1 : 0;
  for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}) {
    std::string text = dir.read(name);
    // Every result file must end in CR LF, so that its last record is complete.
    ASSERT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") << name;
    for (const std::string& r : records(text)) {
      // Each record is at most 80 characters, holds no bare LF and starts with a blank, as the
      // files are written.
      ASSERT_LE(r.size(), 80u) << name;
      ASSERT_EQ(r.find('\n'), std::string::npos) << name;
      ASSERT_EQ(r[0], ' ') << name;
    }
  }
  // events.dat has 7 header records before the events, plus the title when there is one.
  std::vector<Event> events = events_of(dir.read("events.dat"), 7 + title);
  ASSERT_EQ(events.size(), static_cast<size_t>(nevent));
  double cos_first = 0.0;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& ev = events[i];
    double p2 = double(ev.px) * ev.px + double(ev.py) * ev.py + double(ev.pz) * ev.pz;
    double e2 = double(ev.e) * ev.e;
    // The file shows 7 significant digits: each value is within 5e-7 of the
    // single-precision one, which is within 6e-8 of the exact one, so each
    // square is within 1.2e-6 relative and their difference within 2.4e-6 of E^2.
    EXPECT_NEAR(e2 - p2, PI0_MASS * PI0_MASS, 2.4e-6 * e2) << "event " << i;
    double cosine = ev.pz / std::sqrt(p2);
    if (i == 0) cos_first = cosine;
    // All events of a run share one polar angle, so each cosine must match the first event's
    // within 2e-6.
    EXPECT_NEAR(cosine, cos_first, 2e-6) << "event " << i;
  }
  std::vector<std::string> d2 = records(dir.read("d2sdtetadx.dat"));
  // The integrated cross section is header record 4, or 5 after a title.
  double sigma = header_value(d2[4 + title]);
  long counts = 0;
  double integral = 0.0;
  // The X rows follow 9 header records, or 10 after a title. The counts must add up to the number
  // of events, and the sum of d2s times DX must reproduce the header's sigma.
  for (const XRow& row : x_rows(dir.read("d2sdtetadx.dat"), 9 + title)) {
    counts += row.count;
    integral += row.d2s * dx;
  }
  EXPECT_EQ(counts, nevent);
  // With no events the integral check is skipped.
  if (nevent > 0) {
    EXPECT_NEAR(integral, sigma, 1e-12 * std::fabs(sigma));
  }
}

// ---------------------------------------------------------------------------
// Golden runs

struct GoldenCase {
  // A golden case: the selection pair, its run card and command-line arguments, plus the inputs
  // the plain reference needs to recompute the same events.
  const char* name;
  int iproc;
  int itarget;
  std::string card;
  int nevent;  // the events the run makes
  // Histogram width, needed to integrate the X table in expect_invariants.
  double dx;
  std::vector<std::string> arguments;
  // What the plain reference of tests/reference_events.h needs.
  double teta_c;
  double xmin;
  ReferenceSource source;
  // Index of the first event within the job; nonzero only when the case runs a slice given by
  // --events.
  int64_t first_event = 0;
};

// The legacy sequence from state 0, and the counter-based generator under a
// seed (tools/verify-golden recomputes both independently).
const GoldenCase kGoldenCases[] = {
    {"incoherent-carbon",
     1,
     1,
     run_card("300", "1", "1", "2.0", "0.9", "0.01"),
     300,
     0.01,
     {},
     2.05,
     0.9,
     {}},
    {"incoherent-lead",
     1,
     2,
     run_card("200", "1", "2", "2.0", "0.9", "0.01"),
     200,
     0.01,
     {},
     2.25,
     0.9,
     {}},
    {"omega-carbon",
     2,
     1,
     run_card("200", "2", "1", "1.2", "0.05", "0.05"),
     200,
     0.05,
     {},
     1.25,
     0.05,
     {}},
    {"omega-lead",
     2,
     2,
     run_card("200", "2", "2", "0.3", "0.1", "0.1"),
     200,
     0.1,
     {},
     0.25,
     0.1,
     {}},
    {"seeded-incoherent-carbon",
     1,
     1,
     run_card("300", "1", "1", "2.0", "0.9", "0.01"),
     300,
     0.01,
     {"--seed", "20261213"},
     2.05,
     0.9,
     {true, 0, 20261213, 0}},
    {"seeded-incoherent-lead",
     1,
     2,
     run_card("200", "1", "2", "2.0", "0.9", "0.01"),
     200,
     0.01,
     {"--seed", "20261213", "--job", "4294967298"},
     2.25,
     0.9,
     {true, 0, 20261213, 4294967298}},
    {"seeded-omega-carbon",
     2,
     1,
     run_card("200", "2", "1", "1.2", "0.05", "0.05"),
     200,
     0.05,
     {"--seed", "18446744073709551615", "--job", "7"},
     1.25,
     0.05,
     {true, 0, 18446744073709551615u, 7}},
    // Part of a job: its events 150 to 349 of 400.
    {"seeded-omega-lead",
     2,
     2,
     run_card("400", "2", "2", "0.3", "0.1", "0.1"),
     200,
     0.1,
     {"--seed", "1", "--job", "3", "--events", "150:200"},
     0.25,
     0.1,
     {true, 0, 1, 3},
     150},
};

// PI0GEN_SOURCE_DIR is set at build time. An empty file name gives the case's directory, which the
// update mode creates.
std::string golden_path(const std::string& name, const char* file) {
  return std::string(PI0GEN_SOURCE_DIR) + "/tests/golden/" + name + "/" + file;
}

// Reads a file in binary, so CR LF stays as written. A missing file reads as an empty string,
// which then fails the comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// PI0GEN_UPDATE_GOLDEN=1 rewrites the expected files from this build; they
// are committed only after an independent check.
TEST(GoldenRuns, ResultFilesMatchByteForByte) {
  // In update mode each expected file is rewritten before the comparison, so the comparisons pass
  // by construction and only the invariants still test anything.
  bool update = std::getenv("PI0GEN_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    write_tables(dir, c.iproc, c.itarget);
    dir.write("in.dat", c.card);
    dir.create_result_files();
    // Each run starts from fresh tables and newly created result files, so no output carries over
    // between cases.
    RunResult result = dir.run(with_arguments(c.arguments));
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    for (const char* file : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"}) {
      if (update) {
        std::filesystem::create_directories(golden_path(c.name, ""));
        std::ofstream(golden_path(c.name, file), std::ios::binary) << dir.read(file);
      }
      EXPECT_EQ(dir.read(file), read_file(golden_path(c.name, file))) << file;
    }
    // Every golden case writes a title, hence true.
    expect_invariants(dir, c.nevent, c.dx, true);
  }
}

// The plain reference that the fault and signal tables take their expected
// events from gives exactly the golden events, which tools/verify-golden
// recomputes on its own: the reference is pinned to an implementation that
// shares nothing with either.
TEST(GoldenRuns, TheReferenceGivesTheGoldenEvents) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    const std::string events = read_file(golden_path(c.name, "events.dat"));
    size_t first_event = 0;
    // Skips the title and the 7 header records: each search lands on a record's CR LF, and +2
    // moves to the next record.
    for (int header = 0; header < 8; ++header) first_event = events.find("\r\n", first_event) + 2;
    ReferenceCard card;
    card.XMIN = c.xmin;
    card.TETA_C = c.teta_c;
    // The angle slot is the truncated quotient plus one. For example, 2.05 / 0.1 is
    // 20.499999999999996, which truncates to 20, giving slot 21; 0.25 gives 2.5, so slot 3.
    const int ITETA = static_cast<int>(c.teta_c / 0.1) + 1;
    // The reference reads table cells through this callback; fixture_cell gives the same values
    // write_tables puts in the files.
    card.cell = [&c, ITETA](int j) { return fixture_cell(c.iproc, c.itarget, ITETA, j); };
    EXPECT_EQ(reference_event_records(card, c.source, c.first_event, c.nevent),
              events.substr(first_event));
  }
}

TEST(Invariants, HoldOnALargeRun) {
  WorkDir dir;
  write_tables(dir, 2, 1);
  // The large run uses omega decay on carbon with a narrow width of 0.004, so the invariants are
  // checked across many X rows.
  dir.write("in.dat", run_card("100000", "2", "1", "3.7", "0.03", "0.004"));
  dir.create_result_files();
  RunResult result = dir.run();
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  expect_invariants(dir, 100000, 0.004, true);
}

// ---------------------------------------------------------------------------
// The sampled distribution

// Chi-square critical value with p = 0.001 (Wilson-Hilferty approximation).
double chi_square_critical(int degrees) {
  // Worked example: for k = 10, t = 1 - 0.0222 + 3.0902 * 0.1491 = 1.4384, and 10 * t^3 is about
  // 29.8, close to the exact 29.59.
  double k = degrees;
  double z = 3.0902;  // one-sided normal quantile of 0.999
  double t = 1.0 - 2.0 / (9.0 * k) + z * std::sqrt(2.0 / (9.0 * k));
  return k * t * t * t;
}

// Probability mass of the grid row over [a, b): the row is constant in each
// energy bin j, that is for X in [(j-1)/520, j/520).
double row_mass(int iproc, int itarget, int slot, double a, double b) {
  // Integrates the piecewise-constant row over [a, b) by summing each bin's value times its
  // overlap with the interval. For example, [0.9, 1.0) covers bins 469 to 520 in full, because 0.9
  // * 520 = 468.
  double mass = 0.0;
  for (int j = 1; j <= 520; ++j) {
    double lo = std::max(a, (j - 1) / 520.0);
    double hi = std::min(b, j / 520.0);
    if (hi > lo) mass += fixture_cell(iproc, itarget, slot, j) * (hi - lo);
  }
  return mass;
}

// A distribution case. XMIN and DX appear both as numbers and as text, so the card carries exact
// text while the expected masses use the doubles.
struct ShapeCase {
  const char* name;
  int iproc;
  int itarget;
  const char* teta;
  int slot;
  double xmin;
  const char* xmin_text;
  double dx;
  const char* dx_text;
};

// The X histogram of 10^7 events against the grid row it samples, for each
// random source (events.dat goes to /dev/null: only the table is read).
TEST(SampledDistribution, FollowsTheGridRow) {
  // Sanitized builds run slower, so they use fewer events. The chi-square bound still applies,
  // with less power.
  const int nevent = kSanitizedBuild ? 500'000 : 10'000'000;
  const ShapeCase shapes[] = {
      {"fine grid, carbon incoherent", 1, 1, "2.0", 21, 0.9, "0.9", 0.005, "0.005"},
      {"coarse grid, lead omega decay", 2, 2, "1.2", 13, 0.05, "0.05", 0.02, "0.02"},
  };
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } sources[] = {{"legacy sequence", {}}, {"counter-based", {"--seed", "5", "--job", "11"}}};
  for (const ShapeCase& c : shapes) {
    for (const auto& source : sources) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      WorkDir dir;
      write_tables(dir, c.iproc, c.itarget);
      dir.write("in.dat", run_card(std::to_string(nevent), std::to_string(c.iproc),
                                   std::to_string(c.itarget), c.teta, c.xmin_text, c.dx_text));
      dir.create_result_files();
      // events.dat becomes a link to /dev/null, so millions of event records are never stored;
      // only the X table is read.
      dir.remove("events.dat");
      ASSERT_EQ(symlink("/dev/null", dir.file_path("events.dat").c_str()), 0);
      RunResult result = dir.run(with_arguments(source.arguments));
      ASSERT_EQ(result.exit_status, 0) << result.standard_error;
      // Total mass of the row above XMIN, which normalises each bin's expected share.
      double total = row_mass(c.iproc, c.itarget, c.slot, c.xmin, 1.0);
      double chi2 = 0.0;
      int bins = 0;
      long counted = 0;
      for (const XRow& row : x_rows(dir.read("d2sdtetadx.dat"))) {
        counted += row.count;
        // Each histogram bin is clipped to [XMIN, 1], because the row has no mass outside that
        // range.
        double a = std::max(c.xmin, row.centre - c.dx / 2);
        double b = std::min(1.0, row.centre + c.dx / 2);
        // Expected count = nevent times the bin's share of the row mass.
        double expected = b > a ? nevent * row_mass(c.iproc, c.itarget, c.slot, a, b) / total : 0.0;
        // A bin with no expected events must be empty, and it stays out of the sum, which also
        // avoids dividing by zero.
        if (expected == 0.0) {
          EXPECT_EQ(row.count, 0) << "X = " << row.centre;
          continue;
        }
        chi2 += (row.count - expected) * (row.count - expected) / expected;
        ++bins;
      }
      EXPECT_EQ(counted, nevent);
      // The test needs enough populated bins for the chi-square bound to mean something.
      ASSERT_GT(bins, 5);
      // One degree of freedom is lost because the total count is fixed at nevent.
      EXPECT_LT(chi2, chi_square_critical(bins - 1)) << bins << " bins";
    }
  }
}

// ---------------------------------------------------------------------------
// Edge runs

// The events.dat header after the run title, for the angle bin of a card.
std::string events_header(const std::string& xmin_line, const std::string& angle_lines) {
  // Builds the events.dat header that follows the title: rule, XMIN record, photon energy, the two
  // angle records, rule and column heads.
  return " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\r\n" + xmin_line +
         "  PHOTON ENERGY = 5.2 GeV\r\n" + angle_lines +
         " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\r\n"
         "  PX (MeV/c)     PY (MeV/c)     PZ (MeV/c)     EPI0 (MeV)\r\n";
}

const std::string kXmin09 = "  PION ELASTICITY (XMIN):        0.900000000000000     \r\n";
const std::string kFineBin205 =
    "  PION POLAR ANGLE (DEG.):        2.05000000000000     \r\n"
    "  ANGULAR INTERVAL (+/-):        5.000000000000000E-002\r\n";

const std::string kCarbonTitle = "  INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING\r\n";

// Fills the result files with a marker first, so a test can tell which files the run rewrote and
// which it never touched.
RunResult run_carbon(const WorkDir& dir, const std::string& card) {
  write_tables(dir, 1, 1);
  dir.write("in.dat", card);
  for (const char* name : {"events.dat", "d2sdtetadx.dat", "dsdteta.dat"})
    dir.write(name, "old content\n");
  return dir.run();
}

TEST(EdgeRuns, NoEventsRequested) {
  WorkDir dir;
  // With zero events the run still writes its full headers. The X table starts at the XMIN row,
  // and every count and cross section is zero.
  RunResult result = run_carbon(dir, run_card("0", "1", "1", "2.0", "0.9", "0.1"));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(dir.read("events.dat"), kCarbonTitle + events_header(kXmin09, kFineBin205));
  std::vector<std::string> d2 = records(dir.read("d2sdtetadx.dat"));
  ASSERT_EQ(d2.size(), 14u);
  EXPECT_EQ(d2[10], "  0.950000000000000       0.000000000000000E+000           0");
  EXPECT_EQ(d2[11], "   1.05000000000000       0.000000000000000E+000           0");
  EXPECT_EQ(d2[12], "   1.15000000000000       0.000000000000000E+000           0");
  EXPECT_EQ(d2[13], "   1.25000000000000       0.000000000000000E+000           0");
  EXPECT_EQ(records(dir.read("dsdteta.dat")).size(), 57u);
}

TEST(EdgeRuns, FirstXRowUsesTheSameQuotientAsTheEvents) {
  // 0.3 / 0.1 is 2.9999999999999996: the table starts at row 3, centre 0.25.
  WorkDir dir;
  RunResult result = run_carbon(dir, run_card("0", "1", "1", "2.0", "0.3", "0.1"));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  std::vector<std::string> d2 = records(dir.read("d2sdtetadx.dat"));
  // 10 header records plus 11 rows, with centres from 0.25 to 1.25.
  ASSERT_EQ(d2.size(), 10u + 11u);
  EXPECT_EQ(d2[10], "  0.250000000000000       0.000000000000000E+000           0");
  EXPECT_EQ(d2[20], "   1.25000000000000       0.000000000000000E+000           0");
}

TEST(EdgeRuns, PairOutsideTheFourWithoutEventsWritesNoTitle) {
  WorkDir dir;
  // IPROC 3 is outside the four pairs: no title is written, so events.dat holds only its 7 header
  // records.
  RunResult result = run_carbon(dir, run_card("0", "3", "1", "0.6", "0.9", "0.1"));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  std::vector<std::string> events = records(dir.read("events.dat"));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%");
  std::vector<std::string> d2 = records(dir.read("d2sdtetadx.dat"));
  EXPECT_EQ(d2[0], " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%");
  EXPECT_EQ(d2[4], "  DIFFERENTIAL CS (MICROB/RAD):      0.000000000000000E+000");
  // The coarse shape: ten rows of 0.5 degrees, all zero.
  EXPECT_EQ(dir.read("dsdteta.dat"), crlf({" %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%",
                                           "  PION ELASTICITY (XMIN):      0.900000000000000     ",
                                           " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%",
                                           "          SINGLE DIFFERENTIAL CS (microbars/rad) ",
                                           " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%",
                                           "      TETA (DEG.)             ds/dteta",
                                           "  0.250000000000000       0.000000000000000E+000",
                                           "  0.750000000000000       0.000000000000000E+000",
                                           "   1.25000000000000       0.000000000000000E+000",
                                           "   1.75000000000000       0.000000000000000E+000",
                                           "   2.25000000000000       0.000000000000000E+000",
                                           "   2.75000000000000       0.000000000000000E+000",
                                           "   3.25000000000000       0.000000000000000E+000",
                                           "   3.75000000000000       0.000000000000000E+000",
                                           "   4.25000000000000       0.000000000000000E+000",
                                           "   4.75000000000000       0.000000000000000E+000"}));
}

// A run that stops early, with its exit status, its diagnostic and what each file must hold
// afterwards.
struct StopCase {
  const char* name;
  std::string card;
  int status;  // as the shell sees it
  std::string diagnostic;
  // When false, the other two files keep the marker written by run_carbon.
  bool titled;         // the other two files then hold the title alone
  std::string events;  // the whole of events.dat after the stop
};

// Runs that stop before their first event record: the title and the
// events.dat header stay, nothing else of the run reaches a file.
TEST(EdgeRuns, StopsBeforeTheFirstEvent) {
  // The two severe stops differ as the shell sees them. Code 71 is kept as it is, while 408
  // arrives as 408 - 256 = 152, since an exit status is reduced modulo 256.
  const StopCase cases[] = {
      {"a pair outside the four can accept nothing", run_card("10", "1", "3", "2.0", "0.9", "0.01"),
       71,
       "forrtl: severe (71): no event can be accepted: DSDE(21, j) has no positive value above the "
       "pion mass for the energy bins j = 469 to 520; change TETA, XMIN or IPROC and ITARGET on "
       "the run card\n",
       false,
       events_header(kXmin09,
                     "  PION POLAR ANGLE (DEG.):        2.25000000000000     \r\n"
                     "  ANGULAR INTERVAL (+/-):        0.250000000000000     \r\n")},
      {"an angle beyond the tables can accept nothing",
       run_card("10", "1", "1", "5.0", "0.9", "0.01"), 71,
       "forrtl: severe (71): no event can be accepted: DSDE(51, j) has no positive value above the "
       "pion mass for the energy bins j = 469 to 520; change TETA, XMIN or IPROC and ITARGET on "
       "the run card\n",
       true,
       kCarbonTitle + events_header(kXmin09,
                                    "  PION POLAR ANGLE (DEG.):        5.05000000000000     \r\n"
                                    "  ANGULAR INTERVAL (+/-):        5.000000000000000E-002\r\n")},
      {"an elasticity beyond the grid fails at the first trial",
       run_card("10", "1", "1", "2.0", "2.0", "0.01"), 152,
       "forrtl: severe (408): fort: (2): Subscript #2 of the array DSDE has value 1041 which is "
       "greater than the upper bound of 1000\n\n",
       true,
       kCarbonTitle + events_header("  PION ELASTICITY (XMIN):         2.00000000000000     \r\n",
                                    kFineBin205)},
      {"a zero histogram width fails at the first event",
       run_card("10", "1", "1", "2.0", "0.9", "0"), 152,
       "forrtl: severe (408): fort: (3): Subscript #1 of the array NX has value -2147483647 which "
       "is less than the lower bound of 1\n\n",
       true, kCarbonTitle + events_header(kXmin09, kFineBin205)},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    RunResult result = run_carbon(dir, c.card);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(dir.diagnostic(result), c.diagnostic);
    EXPECT_EQ(dir.read("events.dat"), c.events);
    // With a title the other two files hold it alone; without one they were never opened and keep
    // the marker.
    const std::string others = c.titled ? kCarbonTitle : "old content\n";
    EXPECT_EQ(dir.read("d2sdtetadx.dat"), others);
    EXPECT_EQ(dir.read("dsdteta.dat"), others);
  }
}

TEST(EdgeRuns, NarrowHistogramStopsTheXTableAtRow10001) {
  WorkDir dir;
  // A width of 1e-4 needs more than the X table's 10000 rows: every event record is still written,
  // but the table stops at its last bound.
  RunResult result = run_carbon(dir, run_card("50", "1", "1", "2.0", "0.9", "1e-4"));
  EXPECT_EQ(result.exit_status, 152);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (408): fort: (2): Subscript #1 of the array NX has value 10001 which "
            "is greater than the upper bound of 10000\n\n");
  EXPECT_EQ(events_of(dir.read("events.dat"), 8).size(), 50u);
  std::vector<XRow> rows = x_rows(dir.read("d2sdtetadx.dat"));
  ASSERT_FALSE(rows.empty());
  // The last row written is row 10000, whose centre is (10000 - 0.5) * 1e-4 = 0.99995.
  EXPECT_NEAR(rows.back().centre, 0.99995, 1e-9);
  long counts = 0;
  for (const XRow& row : rows) counts += row.count;
  EXPECT_EQ(counts, 50);
  // The run stops before the angle table, so dsdteta.dat holds only the title.
  EXPECT_EQ(dir.read("dsdteta.dat"), kCarbonTitle);
}

TEST(EdgeRuns, StopWhileEventsAreWrittenKeepsEveryEarlierEvent) {
  // Omega decay fills the bins below X = 0.9; with DX = 9e-5 the first event
  // at X >= 0.9 needs NX(10001) and stops the run.
  WorkDir dir;
  write_tables(dir, 2, 1);
  dir.write("in.dat", run_card("5000", "2", "1", "2.0", "0.8", "9e-5"));
  dir.create_result_files();
  RunResult result = dir.run();
  EXPECT_EQ(result.exit_status, 152);
  EXPECT_NE(dir.diagnostic(result).find("Subscript #1 of the array NX has value 10"),
            std::string::npos);
  std::string text = dir.read("events.dat");
  // Even after the stop, events.dat ends in CR LF, so every event written before it is a whole
  // record.
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<Event> events = events_of(text, 8);
  ASSERT_GT(events.size(), 0u);
  ASSERT_LT(events.size(), 5000u);
  // Each kept event lies below X = 0.9, which here means an energy below 0.9 times the photon
  // energy.
  for (const Event& ev : events) EXPECT_LT(ev.e, static_cast<float>(0.9 * E_GAMMA));
}

// Marks the first 13 of each block of 1000 indices as positive and the rest as zero; around_mass
// does the same with 20.
double below_mass_only(int r) {
  return ((r - 1) % 1000 + 1) <= 13 ? 1.0 : 0.0;
}
double around_mass(int r) {
  return ((r - 1) % 1000 + 1) <= 20 ? 1.0 : 0.0;
}
double nothing(int) {
  return 0.0;
}

TEST(EdgeRuns, TrialsBelowThePionMassAreRejected) {
  WorkDir dir;
  dir.write("WNC_C.dat", table(10000, around_mass));
  dir.write("WNI_C.dat", table(10000, nothing));
  dir.write("WNII_C.dat", table(10000, nothing));
  // XMIN 0 lets trials fall anywhere in the row, including the cells below the pion mass.
  dir.write("in.dat", run_card("2000", "2", "1", "0.3", "0.0", "0.001"));
  dir.create_result_files();
  RunResult result = dir.run();
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  std::string text = dir.read("events.dat");
  // The text must hold no NaN, as a trial below the pion mass would give an event with no real
  // momentum.
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  std::vector<Event> events = events_of(text, 8);
  ASSERT_EQ(events.size(), 2000u);
  // Each written energy is at least the pion mass.
  for (const Event& ev : events) EXPECT_GE(ev.e, static_cast<float>(PI0_MASS));

  // With positive cells only below the pion mass nothing can be accepted.
  dir.write("WNC_C.dat", table(10000, below_mass_only));
  // Recreates the result files, so the second run starts from empty output.
  dir.create_result_files();
  result = dir.run();
  // Only the 13 cells below the mass are positive, so the run stops with status 71 and names the
  // bins from 14 upward.
  EXPECT_EQ(result.exit_status, 71);
  EXPECT_EQ(dir.diagnostic(result),
            "forrtl: severe (71): no event can be accepted: DSDE(3, j) has no positive value "
            "above the pion mass for the energy bins j = 14 to 520; change TETA, XMIN or IPROC "
            "and ITARGET on the run card\n");
}

}  // namespace
}  // namespace pi0test
