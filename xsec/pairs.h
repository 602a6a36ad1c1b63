#pragma once
// The four selection pairs (IPROC, ITARGET) that the model knows: for each,
// the run title, the table files and how they fill the grid, the angle grid
// and the target nucleus. This table is the only place that decides what a
// pair means; the generator, pi0hepmc and (through the facts file written by
// tools/print_facts) the Python tools all read it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xsec/model.h"

namespace pi0 {

// The target nucleus as a particle of an event record: its PDG ion code
// 10LZZZAAAI and its mass.
//
// Nuclear mass = atomic mass - Z electron masses + the total binding energy
// of the Z electrons (the atom weighs less than its parts by that energy).
// Figures used:
//   atomic mass unit   u   = 931.49410242 MeV     (CODATA 2018)
//   electron mass      m_e = 0.51099895000 MeV   (CODATA 2018)
//   12C atomic mass        = 12 u exactly        (definition of u)
//   208Pb atomic mass      = 207.976653 u        (IUPAC CIAAW isotope table,
//                                                 from the Atomic Mass Evaluation)
//   electron binding energies from the fit B_e(Z) = 14.4381 Z^2.39 +
//   1.55468e-6 Z^5.35 eV (Lunney, Pearson, Thibault, Rev. Mod. Phys. 75
//   (2003) 1021): Z = 6 gives 1045.444 eV, Z = 82 gives 568357.8 eV.
// Carbon-12: 11174.864281 MeV; lead-208: 193687.692154 MeV. The lead mass is
// known to about 7 keV (the 8e-6 u of its atomic mass).
struct TargetNucleus {
  int32_t pdg_id;
  double mass;            // MeV
  std::string_view name;  // "carbon-12"
};

inline constexpr double kAtomicMassUnit = 931.49410242;  // MeV
inline constexpr double kElectronMass = 0.51099895000;   // MeV

inline constexpr TargetNucleus kCarbon12{
    1000060120, 12.0 * kAtomicMassUnit - 6 * kElectronMass + 1045.444e-6, "carbon-12"};
inline constexpr TargetNucleus kLead208{
    1000822080, 207.976653 * kAtomicMassUnit - 82 * kElectronMass + 568357.8e-6, "lead-208"};

// How a pair's table files fill the grid.
enum class TableLayout {
  // One file of 43 energy points per angle bin, points 1..43 in the energy
  // bins 479..521, each value times the pair's scale factor.
  kIncoherent,
  // Three files of 1000 energy bins per 0.5-degree bin, read in lockstep;
  // a cell holds the sum of the three values.
  kOmegaSum,
};

inline constexpr int32_t kIncoherentBinOffset = 478;  // point e lands in bin 478 + e
inline constexpr int32_t kIncoherentEnergyPoints = 43;

struct SelectionPair {
  int32_t IPROC;
  int32_t ITARGET;
  std::string_view process;       // the process's word on a command line
  std::string_view target;        // the target's word on a command line
  std::string_view process_text;  // the process in words, plain ASCII
  std::string_view description;   // the pair for a reader, with Greek letters
  std::string_view title;         // the run title, the first record of every result file
  TableLayout layout;
  std::array<std::string_view, 3> tables;  // in the order of their channels
  size_t table_count;
  double scale;  // kIncoherent: the factor on every value; kOmegaSum: none
  bool fine_angle_grid;
  TargetNucleus nucleus;

  // Angle bins of the pair's grid, the rows of its dsigma/dtheta table.
  int32_t angle_bins() const { return fine_angle_grid ? kFilledSlots : kCoarseBins; }
  // Full width of one angle bin, degrees.
  double bin_width() const { return fine_angle_grid ? kSlotWidth : kCoarseBinWidth; }
  // Records a table file of the pair holds.
  int32_t table_records() const {
    return layout == TableLayout::kIncoherent ? angle_bins() * kIncoherentEnergyPoints
                                              : kCoarseBins * kGridBins;
  }
};

inline constexpr std::array<SelectionPair, 4> kSelectionPairs{{
    {.IPROC = 1,
     .ITARGET = 1,
     .process = "incoherent",
     .target = "carbon",
     .process_text = "incoherent pi0 photoproduction with shadowing",
     .description = "incoherent π0 photoproduction on carbon, with shadowing",
     .title = " INCOHERENT PI0 PHOPRODUCTION FROM CARBON WITH SHADOWING",
     .layout = TableLayout::kIncoherent,
     .tables = {"NIC.dat"},
     .table_count = 1,
     .scale = 0.76,
     .fine_angle_grid = true,
     .nucleus = kCarbon12},
    {.IPROC = 1,
     .ITARGET = 2,
     .process = "incoherent",
     .target = "lead",
     .process_text = "incoherent pi0 photoproduction with shadowing",
     .description = "incoherent π0 photoproduction on lead, with shadowing",
     .title = " INCOHERENT PI0 PHOPRODUCTION FROM LEAD WITH SHADOWING",
     .layout = TableLayout::kIncoherent,
     .tables = {"NIPb.dat"},
     .table_count = 1,
     .scale = 0.75,
     .fine_angle_grid = false,
     .nucleus = kLead208},
    {.IPROC = 2,
     .ITARGET = 1,
     .process = "omega",
     .target = "carbon",
     .process_text = "pi0 from omega decay",
     .description = "π0 from ω decay, carbon target",
     .title = " PI0 DUE TO OMEGA DECAY FROM CARBON",
     .layout = TableLayout::kOmegaSum,
     .tables = {"WNC_C.dat", "WNI_C.dat", "WNII_C.dat"},
     .table_count = 3,
     .scale = 1.0,
     .fine_angle_grid = false,
     .nucleus = kCarbon12},
    {.IPROC = 2,
     .ITARGET = 2,
     .process = "omega",
     .target = "lead",
     .process_text = "pi0 from omega decay",
     .description = "π0 from ω decay, lead target",
     .title = " PI0 DUE TO OMEGA DECAY FROM LEAD",
     .layout = TableLayout::kOmegaSum,
     .tables = {"WNC_Pb.dat", "WNI_Pb.dat", "WNII_Pb.dat"},
     .table_count = 3,
     .scale = 1.0,
     .fine_angle_grid = false,
     .nucleus = kLead208},
}};

// The pair of the codes, or nullptr for a pair outside the four. The codes
// are compared for equality only.
constexpr const SelectionPair* find_pair(int32_t IPROC, int32_t ITARGET) {
  for (const SelectionPair& pair : kSelectionPairs)
    if (pair.IPROC == IPROC && pair.ITARGET == ITARGET) return &pair;
  return nullptr;
}

// The job key that an angle scan gives angle bin `bin` (from 1) of a pair,
// for the counter-based generator: IPROC above ITARGET above the bin, so that
// no two bins of any pairs share a key. pi0scan reads it through the facts
// file; pi0hepmc's own random blocks rely on its upper word being small.
inline constexpr int kJobKeyProcessShift = 40;
inline constexpr int kJobKeyTargetShift = 32;
constexpr uint64_t scan_job_key(int32_t IPROC, int32_t ITARGET, int32_t bin) {
  return (static_cast<uint64_t>(IPROC) << kJobKeyProcessShift) +
         (static_cast<uint64_t>(ITARGET) << kJobKeyTargetShift) + static_cast<uint64_t>(bin);
}

// The fine angle grid of 0.1-degree bins belongs to incoherent production on
// carbon alone; every other pair, known or not, has 0.5-degree bins.
constexpr bool has_fine_angle_grid(int32_t IPROC, int32_t ITARGET) {
  const SelectionPair* pair = find_pair(IPROC, ITARGET);
  return pair != nullptr && pair->fine_angle_grid;
}

}  // namespace pi0
