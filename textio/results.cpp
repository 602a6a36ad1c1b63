#include "textio/results.h"

#include <string_view>

#include "textio/event_record.h"

namespace pi0 {
namespace {

constexpr std::string_view kSeparator53 = "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%";
constexpr std::string_view kSeparator65 =
    "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%";
static_assert(kSeparator53.size() == 53 && kSeparator65.size() == 65);

std::string_view run_title(int32_t IPROC, int32_t ITARGET) {
  if (IPROC == 1 && ITARGET == 1) return " INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING";
  if (IPROC == 1 && ITARGET == 2) return " INCOHERENT PI0 PHOPRODUCTION FROM LEAD WITH SHADOWING";
  if (IPROC == 2 && ITARGET == 1) return " PI0 DUE TO OMEGA DECAY FROM CARBON";
  if (IPROC == 2 && ITARGET == 2) return " PI0 DUE TO OMEGA DECAY FROM LEAD";
  return {};
}

}  // namespace

void write_run_titles(int32_t IPROC, int32_t ITARGET, OutputFile& d2sdtetadx, OutputFile& dsdteta,
                      OutputFile& events) {
  const std::string_view title = run_title(IPROC, ITARGET);
  if (title.empty()) return;
  WRITE_RECORD(d2sdtetadx, {text_item(title)});
  WRITE_RECORD(dsdteta, {text_item(title)});
  WRITE_RECORD(events, {text_item(title)});
}

void write_events_header(OutputFile& events, double XMIN, double TETA_C, double DTETA) {
  WRITE_RECORD(events, {text_item(kSeparator53)});
  WRITE_RECORD(events, {text_item(" PION ELASTICITY (XMIN):      "), double_item(XMIN)});
  WRITE_RECORD(events, {text_item(" PHOTON ENERGY = 5.2 GeV")});
  WRITE_RECORD(events, {text_item(" PION POLAR ANGLE (DEG.):     "), double_item(TETA_C)});
  WRITE_RECORD(events, {text_item(" ANGULAR INTERVAL (+/-):      "), double_item(DTETA)});
  WRITE_RECORD(events, {text_item(kSeparator53)});
  WRITE_RECORD(events, {text_item(" PX (MeV/c)     PY (MeV/c)     PZ (MeV/c)"),
                        text_item("     EPI0 (MeV)")});
}

void write_event_records(OutputFile& events, const EventRecord* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const EventRecord& event = records[i];
    char* record = begin_record_bytes(events);
    format_event_record(record, event.PX, event.PY, event.PZ, event.EPI0);
    commit_record_bytes(events, kEventRecordLength);
  }
}

void write_x_table_header(OutputFile& out, double XMIN, double TETA_C, double DTETA, double SIGMA) {
  WRITE_RECORD(out, {text_item(kSeparator65)});
  WRITE_RECORD(out, {text_item(" PION ELASTICITY (XMIN):          "), double_item(XMIN)});
  WRITE_RECORD(out, {text_item(" PION POLAR ANGLE (DEG.):         "), double_item(TETA_C)});
  WRITE_RECORD(out, {text_item(" ANGULAR INTERVAL (+/-):          "), double_item(DTETA)});
  WRITE_RECORD(out, {text_item(" DIFFERENTIAL CS (MICROB/RAD):    "), double_item(SIGMA)});
  WRITE_RECORD(out, {text_item(kSeparator65)});
  WRITE_RECORD(out, {text_item("         DOUBLE DIFFERENTIAL CS (microbars/rad) ")});
  WRITE_RECORD(out, {text_item(kSeparator65)});
  WRITE_RECORD(out, {text_item("         X"), text_item("                    d^2s/dXdteta"),
                     text_item("           # of pions")});
}

void write_x_table_row(OutputFile& out, double centre, double value, int32_t count) {
  WRITE_RECORD(out, {double_item(centre), double_item(value), integer_item(count)});
}

void write_ds_table_header(OutputFile& out, double XMIN) {
  WRITE_RECORD(out, {text_item(kSeparator53)});
  WRITE_RECORD(out, {text_item(" PION ELASTICITY (XMIN):    "), double_item(XMIN)});
  WRITE_RECORD(out, {text_item(kSeparator53)});
  WRITE_RECORD(out, {text_item("         SINGLE DIFFERENTIAL CS (microbars/rad) ")});
  WRITE_RECORD(out, {text_item(kSeparator53)});
  WRITE_RECORD(out, {text_item("     TETA (DEG.)"), text_item("             ds/dteta")});
}

void write_ds_table_row(OutputFile& out, double angle, double value) {
  WRITE_RECORD(out, {double_item(angle), double_item(value)});
}

}  // namespace pi0
