#pragma once
// The records of the three result files: events.dat, d2sdtetadx.dat and
// dsdteta.dat, each written strictly in the order of its records.
#include <cstdint>

#include "textio/writer.h"

namespace pi0 {

// The run title of a selection pair, once to each file in the order
// d2sdtetadx.dat, dsdteta.dat, events.dat; none for a pair outside the four.
void WRITE_RUN_TITLES(int32_t IPROC, int32_t ITARGET, OutputFile& d2sdtetadx, OutputFile& dsdteta,
                      OutputFile& events);

void WRITE_EVENTS_HEADER(OutputFile& events, double XMIN, double TETA_C, double DTETA);

struct XTableInput {
  double XMIN = 0;
  double DX = 0;
  double TETA_C = 0;
  double DTETA = 0;
  double SIGMA = 0;
  double HNORM = 0;
  const int32_t* NX_COUNTS = nullptr;  // the histogram, 10000 counters
};

// Header and X table of d2sdtetadx.dat: rows IX_FIRST to IX_LAST.
void WRITE_X_TABLE(OutputFile& d2sdtetadx, const XTableInput& input);

// Header and d sigma / d theta table of dsdteta.dat: 50 rows for the fine
// angle grid of carbon incoherent production, 10 rows for every other pair.
void WRITE_DS_TABLE(OutputFile& dsdteta, int32_t IPROC, int32_t ITARGET, double XMIN,
                    const double* DS_VALUES);

}  // namespace pi0
