#pragma once
// The records of the three result files, events.dat, d2sdtetadx.dat and
// dsdteta.dat, in their fixed layouts. Which rows a table has, and the values
// in them, are decided by the callers; this only lays the records out.
#include <cstddef>
#include <cstdint>

#include "textio/writer.h"

namespace pi0 {

// The run title of a selection pair, once to each file in the order
// d2sdtetadx.dat, dsdteta.dat, events.dat; none for a pair outside the four.
void write_run_titles(int32_t IPROC, int32_t ITARGET, OutputFile& d2sdtetadx, OutputFile& dsdteta,
                      OutputFile& events);

void write_events_header(OutputFile& events, double XMIN, double TETA_C, double DTETA);

// The four values of an event record, single precision, in record order.
struct EventRecord {
  float PX;
  float PY;
  float PZ;
  float EPI0;
};
// One record per event, in order; the same bytes as a statement of four
// single-precision items each.
void write_event_records(OutputFile& events, const EventRecord* records, size_t count);

void write_x_table_header(OutputFile& d2sdtetadx, double XMIN, double TETA_C, double DTETA,
                          double SIGMA);
// One X bin: its centre, d2 sigma / dX d theta and the count of events.
void write_x_table_row(OutputFile& d2sdtetadx, double centre, double value, int32_t count);

void write_ds_table_header(OutputFile& dsdteta, double XMIN);
// One angle bin: its centre in degrees and d sigma / d theta.
void write_ds_table_row(OutputFile& dsdteta, double angle, double value);

}  // namespace pi0
