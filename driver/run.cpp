#include "driver/run.h"

#include <cstdint>

#include "driver/checks.h"
#include "generator/sampler.h"
#include "textio/reader.h"
#include "textio/results.h"
#include "textio/writer.h"
#include "xsec/integrals.h"
#include "xsec/tables.h"

namespace pi0 {
namespace {

// The values of the run card. A null value on the card leaves one at zero.
struct RunCard {
  int32_t NEVENT = 0;
  int32_t IPROC = 0;
  int32_t ITARGET = 0;
  double TETA = 0.0;
  double XMIN = 0.0;
  double DX = 0.0;
};

// The run's files, static like every array of the run.
InputChannel g_run_card;
TableFiles g_tables;
OutputFile g_d2sdtetadx;
OutputFile g_dsdteta;
OutputFile g_events;

// One read per value: whatever else stands on a record is skipped.
RunCard read_run_card(InputChannel& in) {
  RunCard card;
  READ_INTEGER(in, card.NEVENT);
  READ_INTEGER(in, card.IPROC);
  READ_INTEGER(in, card.ITARGET);
  READ_DOUBLE(in, card.TETA);
  READ_DOUBLE(in, card.XMIN);
  READ_DOUBLE(in, card.DX);
  return card;
}

}  // namespace

int RUN() {
  // DSDE, DS and NX are static and start at zero.
  OPEN_INPUT(g_run_card, CHANNEL_RUN_CARD, "in.dat");
  OPEN_OUTPUT(g_d2sdtetadx, CHANNEL_D2SDTETADX, "d2sdtetadx.dat");
  RunCard card = read_run_card(g_run_card);
  CLOSE_INPUT(g_run_card);

  LOAD_GRID(card.IPROC, card.ITARGET, g_tables);
  AngleBin bin = CHOOSE_ANGLE_BIN(card.TETA, card.IPROC, card.ITARGET);
  EnergyIntegrals sums = INTEGRATE(card.XMIN, bin.ITETA);

  OPEN_OUTPUT(g_dsdteta, CHANNEL_DSDTETA, "dsdteta.dat");
  OPEN_OUTPUT(g_events, CHANNEL_EVENTS, "events.dat");
  WRITE_RUN_TITLES(card.IPROC, card.ITARGET, g_d2sdtetadx, g_dsdteta, g_events);
  WRITE_EVENTS_HEADER(g_events, card.XMIN, bin.TETA_C, bin.DTETA);

  SamplerInput sampling;
  sampling.NEVENT = card.NEVENT;
  sampling.XMIN = card.XMIN;
  sampling.DX = card.DX;
  sampling.ITETA = bin.ITETA;
  sampling.TETA_C = bin.TETA_C;
  sampling.DSDE_MAX = sums.DSDE_MAX;
  sampling.SIGMA = sums.SIGMA;
  int32_t ISEED = INITIAL_SEED;
  double HNORM = GENERATE_EVENTS(sampling, ISEED, g_events);

  XTableInput table;
  table.XMIN = card.XMIN;
  table.DX = card.DX;
  table.TETA_C = bin.TETA_C;
  table.DTETA = bin.DTETA;
  table.SIGMA = sums.SIGMA;
  table.HNORM = HNORM;
  table.NX_COUNTS = NX_COUNTS;
  WRITE_X_TABLE(g_d2sdtetadx, table);
  WRITE_DS_TABLE(g_dsdteta, card.IPROC, card.ITARGET, card.XMIN, DS_VALUES);

  CLOSE_OUTPUT(g_d2sdtetadx);
  CLOSE_TABLES(g_tables);
  CLOSE_OUTPUT(g_dsdteta);
  CLOSE_OUTPUT(g_events);
  return 0;
}

}  // namespace pi0
