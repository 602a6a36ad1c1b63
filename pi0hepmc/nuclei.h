#pragma once
// The two target nuclei as event-record particles: PDG ion codes
// 10LZZZAAAI and nuclear masses.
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

namespace pi0hepmc {

struct Nucleus {
  int pdg_id;
  double mass;  // MeV
  const char* name;
};

inline constexpr double kAtomicMassUnit = 931.49410242;
inline constexpr double kElectronMass = 0.51099895000;
// Total binding energy of the atom's electrons.
inline constexpr double kCarbonElectronBinding = 1045.444e-6;
inline constexpr double kLeadElectronBinding = 568357.8e-6;

inline constexpr Nucleus kCarbon12{
    1000060120, 12.0 * kAtomicMassUnit - 6 * kElectronMass + kCarbonElectronBinding, "carbon-12"};
inline constexpr Nucleus kLead208{
    1000822080, 207.976653 * kAtomicMassUnit - 82 * kElectronMass + kLeadElectronBinding,
    "lead-208"};

// ITARGET 1 is carbon, 2 lead.
inline const Nucleus& target_nucleus(int ITARGET) {
  return ITARGET == 2 ? kLead208 : kCarbon12;
}

}  // namespace pi0hepmc
