#include "xsec/tables.h"

#include "driver/checks.h"
#include "xsec/grid.h"

namespace pi0 {
namespace {

constexpr int32_t FIRST_PROCESS1_BIN_OFFSET = 478;  // energy point e lands in bin 478 + e
constexpr int32_t PROCESS1_ENERGY_POINTS = 43;
constexpr int32_t FINE_SLOTS = 50;
constexpr int32_t COARSE_BINS = 10;
constexpr int32_t SLOTS_PER_COARSE_BIN = 5;

double third_number(InputChannel& in) {
  double ignored_angle = 0.0;
  double ignored_energy = 0.0;
  double value = 0.0;
  READ_DOUBLES(in, ignored_angle, ignored_energy, value);
  return value;
}

// Every 0.1-degree slot of a 0.5-degree bin holds the bin's value.
void store_coarse(int32_t k, int32_t j, double value) {
  for (int32_t m = 1; m <= SLOTS_PER_COARSE_BIN; ++m)
    DSDE(SLOTS_PER_COARSE_BIN * (k - 1) + m, j) = value;
}

void load_carbon_incoherent(TableFiles& tables) {
  OPEN_INPUT(tables.process1, CHANNEL_PROCESS1_TABLE, "NIC.dat");
  for (int32_t s = 1; s <= FINE_SLOTS; ++s)
    for (int32_t e = 1; e <= PROCESS1_ENERGY_POINTS; ++e)
      DSDE(s, FIRST_PROCESS1_BIN_OFFSET + e) = third_number(tables.process1) * 0.76;
}

void load_lead_incoherent(TableFiles& tables) {
  OPEN_INPUT(tables.process1, CHANNEL_PROCESS1_TABLE, "NIPb.dat");
  for (int32_t k = 1; k <= COARSE_BINS; ++k)
    for (int32_t e = 1; e <= PROCESS1_ENERGY_POINTS; ++e)
      store_coarse(k, FIRST_PROCESS1_BIN_OFFSET + e, third_number(tables.process1) * 0.75);
}

// The three omega-decay tables are opened before any is read, and read in
// lockstep: record r of each belongs to the same cells.
void load_omega(TableFiles& tables, const char* wnc, const char* wni, const char* wnii) {
  OPEN_INPUT(tables.wnc, CHANNEL_WNC, wnc);
  OPEN_INPUT(tables.wni, CHANNEL_WNI, wni);
  OPEN_INPUT(tables.wnii, CHANNEL_WNII, wnii);
  for (int32_t k = 1; k <= COARSE_BINS; ++k) {
    for (int32_t j = 1; j <= GRID_BINS; ++j) {
      double a = third_number(tables.wnc);
      double b = third_number(tables.wni);
      double c = third_number(tables.wnii);
      store_coarse(k, j, (a + b) + c);
    }
  }
}

}  // namespace

void LOAD_GRID(int32_t IPROC, int32_t ITARGET, TableFiles& tables) {
  if (IPROC == 1 && ITARGET == 1) load_carbon_incoherent(tables);
  if (IPROC == 1 && ITARGET == 2) load_lead_incoherent(tables);
  if (IPROC == 2 && ITARGET == 1) load_omega(tables, "WNC_C.dat", "WNI_C.dat", "WNII_C.dat");
  if (IPROC == 2 && ITARGET == 2) load_omega(tables, "WNC_Pb.dat", "WNI_Pb.dat", "WNII_Pb.dat");
}

void CLOSE_TABLES(TableFiles& tables) {
  for (InputChannel* in : {&tables.process1, &tables.wnc, &tables.wni, &tables.wnii})
    if (in->fd >= 0) CLOSE_INPUT(*in);
}

}  // namespace pi0
