#include "xsec/tables.h"

#include "xsec/grid.h"
#include "xsec/model.h"

namespace pi0 {
namespace {

// Process 1 tables hold 43 energy points; point e lands in energy bin 478 + e,
// so the points cover 4780 to 5210 MeV.
constexpr int32_t kProcess1BinOffset = 478;
constexpr int32_t kProcess1EnergyPoints = 43;

double third_number(InputChannel& in) {
  double ignored_angle = 0.0;
  double ignored_energy = 0.0;
  double value = 0.0;
  read_doubles(in, ignored_angle, ignored_energy, value);
  return value;
}

// Every 0.1-degree slot of a 0.5-degree bin holds the bin's value.
void store_coarse(int32_t k, int32_t j, double value) {
  for (int32_t m = 1; m <= kSlotsPerCoarseBin; ++m)
    DSDE(kSlotsPerCoarseBin * (k - 1) + m, j) = value;
}

void load_carbon_incoherent(TableFiles& tables) {
  open_input(tables.process1, "NIC.dat");
  for (int32_t s = 1; s <= kFilledSlots; ++s)
    for (int32_t e = 1; e <= kProcess1EnergyPoints; ++e)
      DSDE(s, kProcess1BinOffset + e) = third_number(tables.process1) * 0.76;
}

void load_lead_incoherent(TableFiles& tables) {
  open_input(tables.process1, "NIPb.dat");
  for (int32_t k = 1; k <= kCoarseBins; ++k)
    for (int32_t e = 1; e <= kProcess1EnergyPoints; ++e)
      store_coarse(k, kProcess1BinOffset + e, third_number(tables.process1) * 0.75);
}

// The three omega-decay tables are opened before any is read, and read in
// lockstep: record r of each belongs to the same cells.
void load_omega(TableFiles& tables, const char* wnc, const char* wni, const char* wnii) {
  open_input(tables.wnc, wnc);
  open_input(tables.wni, wni);
  open_input(tables.wnii, wnii);
  for (int32_t k = 1; k <= kCoarseBins; ++k) {
    for (int32_t j = 1; j <= kGridBins; ++j) {
      const double a = third_number(tables.wnc);
      const double b = third_number(tables.wni);
      const double c = third_number(tables.wnii);
      store_coarse(k, j, (a + b) + c);
    }
  }
}

}  // namespace

void load_grid(int32_t IPROC, int32_t ITARGET, TableFiles& tables) {
  if (IPROC == 1 && ITARGET == 1) load_carbon_incoherent(tables);
  if (IPROC == 1 && ITARGET == 2) load_lead_incoherent(tables);
  if (IPROC == 2 && ITARGET == 1) load_omega(tables, "WNC_C.dat", "WNI_C.dat", "WNII_C.dat");
  if (IPROC == 2 && ITARGET == 2) load_omega(tables, "WNC_Pb.dat", "WNI_Pb.dat", "WNII_Pb.dat");
}

void close_tables(TableFiles& tables) {
  for (InputChannel* in : {&tables.process1, &tables.wnc, &tables.wni, &tables.wnii})
    if (in->is_open()) close_input(*in);
}

}  // namespace pi0
