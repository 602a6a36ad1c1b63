#include "textio/results.h"

#include <string_view>

#include "driver/checks.h"
#include "driver/numeric.h"

namespace pi0 {
namespace {

constexpr std::string_view SEPARATOR_53 = "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%";
constexpr std::string_view SEPARATOR_65 =
    "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%";
static_assert(SEPARATOR_53.size() == 53 && SEPARATOR_65.size() == 65);

// The upper end of the X table is 1.2 held in single precision.
constexpr double X_TABLE_LIMIT = static_cast<double>(1.2f);
// The bounds of the histogram and of DS, whose arrays this file receives as
// plain pointers (the generator and the cross-section model sit above textio).
constexpr int32_t NX_SIZE = 10000;
constexpr int32_t DS_SIZE = 1000;

std::string_view run_title(int32_t IPROC, int32_t ITARGET) {
  if (IPROC == 1 && ITARGET == 1) return " INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING";
  if (IPROC == 1 && ITARGET == 2) return " INCOHERENT PI0 PHOPRODUCTION FROM LEAD WITH SHADOWING";
  if (IPROC == 2 && ITARGET == 1) return " PI0 DUE TO OMEGA DECAY FROM CARBON";
  if (IPROC == 2 && ITARGET == 2) return " PI0 DUE TO OMEGA DECAY FROM LEAD";
  return {};
}

}  // namespace

void WRITE_RUN_TITLES(int32_t IPROC, int32_t ITARGET, OutputFile& d2sdtetadx, OutputFile& dsdteta,
                      OutputFile& events) {
  std::string_view title = run_title(IPROC, ITARGET);
  if (title.empty()) return;
  WRITE_RECORD(d2sdtetadx, {TEXT(title)});
  WRITE_RECORD(dsdteta, {TEXT(title)});
  WRITE_RECORD(events, {TEXT(title)});
}

void WRITE_EVENTS_HEADER(OutputFile& events, double XMIN, double TETA_C, double DTETA) {
  WRITE_RECORD(events, {TEXT(SEPARATOR_53)});
  WRITE_RECORD(events, {TEXT(" PION ELASTICITY (XMIN):      "), DOUBLE(XMIN)});
  WRITE_RECORD(events, {TEXT(" PHOTON ENERGY = 5.2 GeV")});
  WRITE_RECORD(events, {TEXT(" PION POLAR ANGLE (DEG.):     "), DOUBLE(TETA_C)});
  WRITE_RECORD(events, {TEXT(" ANGULAR INTERVAL (+/-):      "), DOUBLE(DTETA)});
  WRITE_RECORD(events, {TEXT(SEPARATOR_53)});
  WRITE_RECORD(events,
               {TEXT(" PX (MeV/c)     PY (MeV/c)     PZ (MeV/c)"), TEXT("     EPI0 (MeV)")});
}

void WRITE_X_TABLE(OutputFile& out, const XTableInput& in) {
  WRITE_RECORD(out, {TEXT(SEPARATOR_65)});
  WRITE_RECORD(out, {TEXT(" PION ELASTICITY (XMIN):          "), DOUBLE(in.XMIN)});
  WRITE_RECORD(out, {TEXT(" PION POLAR ANGLE (DEG.):         "), DOUBLE(in.TETA_C)});
  WRITE_RECORD(out, {TEXT(" ANGULAR INTERVAL (+/-):          "), DOUBLE(in.DTETA)});
  WRITE_RECORD(out, {TEXT(" DIFFERENTIAL CS (MICROB/RAD):    "), DOUBLE(in.SIGMA)});
  WRITE_RECORD(out, {TEXT(SEPARATOR_65)});
  WRITE_RECORD(out, {TEXT("         DOUBLE DIFFERENTIAL CS (microbars/rad) ")});
  WRITE_RECORD(out, {TEXT(SEPARATOR_65)});
  WRITE_RECORD(out, {TEXT("         X"), TEXT("                    d^2s/dXdteta"),
                     TEXT("           # of pions")});

  int32_t IX_FIRST = ADD_WRAPPING(TRUNC_TO_INT(in.XMIN / in.DX), 1);
  int32_t IX_LAST = ADD_WRAPPING(TRUNC_TO_INT(X_TABLE_LIMIT / in.DX), 1);
  // 64-bit loop index: a last row of 2147483647 must not overflow the step.
  for (int64_t row = IX_FIRST; row <= IX_LAST; ++row) {
    auto I = static_cast<int32_t>(row);
    double centre = static_cast<double>(row - 1) * in.DX + in.DX * 0.5;
    // The row is checked before any of it is written, so a failing row
    // leaves no partial record behind.
    CHECK_INDEX("NX", 1, I, 1, NX_SIZE);
    int32_t count = in.NX_COUNTS[I - 1];
    WRITE_RECORD(out,
                 {DOUBLE(centre), DOUBLE(in.HNORM * static_cast<double>(count)), INTEGER(count)});
  }
}

void WRITE_DS_TABLE(OutputFile& out, int32_t IPROC, int32_t ITARGET, double XMIN,
                    const double* DS_VALUES) {
  WRITE_RECORD(out, {TEXT(SEPARATOR_53)});
  WRITE_RECORD(out, {TEXT(" PION ELASTICITY (XMIN):    "), DOUBLE(XMIN)});
  WRITE_RECORD(out, {TEXT(SEPARATOR_53)});
  WRITE_RECORD(out, {TEXT("         SINGLE DIFFERENTIAL CS (microbars/rad) ")});
  WRITE_RECORD(out, {TEXT(SEPARATOR_53)});
  WRITE_RECORD(out, {TEXT("     TETA (DEG.)"), TEXT("             ds/dteta")});
  bool fine_grid = IPROC == 1 && ITARGET == 1;
  int32_t rows = fine_grid ? 50 : 10;
  for (int32_t I = 1; I <= rows; ++I) {
    double angle = fine_grid ? 0.05 + static_cast<double>(I - 1) * 0.1
                             : 0.25 + static_cast<double>(I - 1) * 0.5;
    int32_t slot = fine_grid ? I : 5 * (I - 1) + 1;
    CHECK_INDEX("DS", 1, slot, 1, DS_SIZE);
    WRITE_RECORD(out, {DOUBLE(angle), DOUBLE(DS_VALUES[slot - 1])});
  }
}

}  // namespace pi0
