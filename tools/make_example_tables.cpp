// make_example_tables: writes the illustrative cross-section tables that the
// examples run on.
//
//   make_example_tables OUTDIR
//
// writes NIC.dat, NIPb.dat, WNC_C.dat, WNI_C.dat, WNII_C.dat, WNC_Pb.dat,
// WNI_Pb.dat and WNII_Pb.dat into the existing directory OUTDIR.
//
// THE VALUES ARE ILLUSTRATIVE, NOT MEASURED. They come from the small model
// below, chosen only so that a run on them looks like physics: a peak where it
// should be, a plausible magnitude, the right kinematic limits. No
// conclusion about real π0 production may be drawn from them.
//
// Record layout, shared by all eight files: one record per line, three numbers
// separated by blanks, LF line ends. First the angle of the cell centre in
// degrees, then the π0 total energy of the cell centre in MeV, then the double
// differential cross-section in microbarn per radian per MeV. The generator
// places a value by the record's position alone, so the order is what
// matters; the energy index runs fastest.
//
//   NIC.dat    2150 records: angle slot s = 1..50 (0.1 deg wide),
//              energy point e = 1..43 (10 MeV cells from 4780 to 5210 MeV).
//   NIPb.dat    430 records: angle bin k = 1..10 (0.5 deg wide), e = 1..43.
//   WN*_C.dat, WN*_Pb.dat  10000 records each: angle bin k = 1..10,
//              energy bin j = 1..1000 (10 MeV cells from 0 to 10000 MeV).
//
// The model.
//
// Incoherent production (NIC.dat, NIPb.dat): the pion takes nearly the whole
// photon energy, so the energy spectrum is a Gaussian just below elasticity
// X = E/5200 = 1 (Fermi motion and binding give its width and shift):
//
//   value = A / (sigma_E * sqrt(2 pi)) * exp(-(E - E_peak)^2 / (2 sigma_E^2))
//           * theta^2 / (theta^2 + theta_dip^2) * exp(-b * theta^2)
//
// with theta in degrees and the energy at the cell centre. The first angular
// factor is the forward dip of the dominant production amplitude, which
// vanishes at 0 deg; the second is the nuclear form factor fall-off, steeper
// for lead than for carbon. A is in microbarn per radian. The values
// (kIncoherentCarbon, kIncoherentLead below): carbon E_peak = 5160 MeV,
// sigma_E = 25 MeV, b = 0.25 / deg^2; lead 5150 MeV, 30 MeV, 0.6 / deg^2;
// theta_dip = 0.3 deg for both.
//
// Pions from omega decay (WN*): an omega of energy E_w decaying as
// omega -> pi0 gamma gives a pi0 energy spread evenly over
// [gamma (E* - beta p*), gamma (E* + beta p*)], with E* and p* the pi0 energy
// and momentum in the omega rest frame. Each of the three files holds one
// omega source with a Gaussian omega energy spectrum, folded with that flat
// decay spectrum, times a Gaussian angular fall-off:
//
//   WNC   coherent: omega energy close to the beam energy, narrow, steep in angle;
//   WNI   quasi-free incoherent: a little below the beam energy, broader;
//   WNII  inelastic incoherent: well below the beam energy, broad, flattest in
//         angle.
//
//   value = A * exp(-b * theta^2) * (spectrum folded with the decay box)
//
// where the folded spectrum is the average over the 10 MeV cell and integrates
// to 1 over energy, so A is roughly the term's dσ/dθ at 0 deg in microbarn per
// radian. The omega energy spectrum is cut to the omega mass and the photon
// energy. The values of A, the omega energy mean and width and b are in
// kOmegaCarbon and kOmegaLead below.
//
// Kinematic limits, for every file: a cell that reaches down to the pion mass
// (its lower edge at or below 134.98 MeV) or that starts at or above the photon
// energy 5200 MeV holds exactly 0.
//
// No randomness: run again, the program writes the same bytes.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace pi0 {

constexpr double kPhotonEnergy = 5200.0;  // MeV
constexpr double kPionMass = 134.98;      // MeV
constexpr double kOmegaMass = 782.65;     // MeV
constexpr double kEnergyBinWidth = 10.0;  // MeV

constexpr int kFineSlots = 50;          // 0.1 deg slots of NIC.dat
constexpr int kCoarseBins = 10;         // 0.5 deg bins of every other table
constexpr int kNearElasticPoints = 43;  // energy points of process-1 tables
constexpr int kNearElasticFirstBin = 479;
constexpr int kEnergyBins = 1000;  // energy bins of process-2 tables

// One table cell: where it sits (centre angle, energy edges), for the printout
// and for the model.
struct Cell {
  double angle_deg;
  double energy_low;
  double energy_high;
};

double energy_centre(const Cell& cell) {
  return cell.energy_low + 0.5 * kEnergyBinWidth;
}

bool kinematically_closed(const Cell& cell) {
  return cell.energy_low <= kPionMass || cell.energy_low >= kPhotonEnergy;
}

double fine_slot_centre(int slot) {
  return 0.1 * static_cast<double>(slot - 1) + 0.05;
}
double coarse_bin_centre(int bin) {
  return 0.5 * static_cast<double>(bin - 1) + 0.25;
}

// Energy bin j covers 10 (j - 1) to 10 j MeV.
Cell cell_at(double angle_deg, int energy_bin) {
  const double low = kEnergyBinWidth * static_cast<double>(energy_bin - 1);
  return Cell{angle_deg, low, low + kEnergyBinWidth};
}

// ---------------------------------------------------------------- incoherent

struct IncoherentModel {
  double amplitude;     // microbarn per radian
  double peak_energy;   // MeV
  double energy_width;  // MeV, Gaussian sigma
  double dip_angle;     // deg
  double slope;         // 1 / deg^2
};

constexpr IncoherentModel kIncoherentCarbon{15.0, 5160.0, 25.0, 0.3, 0.25};
constexpr IncoherentModel kIncoherentLead{60.0, 5150.0, 30.0, 0.3, 0.6};

double incoherent_value(const IncoherentModel& model, const Cell& cell) {
  if (kinematically_closed(cell)) return 0.0;
  const double theta = cell.angle_deg;
  const double theta_sq = theta * theta;
  const double dip = theta_sq / (theta_sq + model.dip_angle * model.dip_angle);
  const double fall = std::exp(-model.slope * theta_sq);
  const double offset = (energy_centre(cell) - model.peak_energy) / model.energy_width;
  const double gauss =
      std::exp(-0.5 * offset * offset) / (model.energy_width * std::sqrt(2.0 * std::numbers::pi));
  return model.amplitude * gauss * dip * fall;
}

// ---------------------------------------------------------------- omega decay

struct OmegaTerm {
  double amplitude;     // microbarn per radian at 0 deg
  double omega_energy;  // MeV, mean of the omega energy spectrum
  double omega_width;   // MeV, Gaussian sigma of the omega energy spectrum
  double slope;         // 1 / deg^2
};

struct OmegaModel {
  OmegaTerm coherent;
  OmegaTerm incoherent;
  OmegaTerm inelastic;
};

constexpr OmegaModel kOmegaCarbon{
    {3.0, 5195.0, 5.0, 0.3}, {2.0, 5170.0, 25.0, 0.12}, {1.0, 4900.0, 150.0, 0.05}};
constexpr OmegaModel kOmegaLead{
    {25.0, 5198.0, 3.0, 0.8}, {12.0, 5165.0, 30.0, 0.2}, {6.0, 4850.0, 200.0, 0.08}};

// Pion energy range in the lab for one omega energy: the decay is isotropic in
// the omega rest frame, so the lab energy is flat between these limits.
struct EnergyRange {
  double low;
  double high;
};

EnergyRange pion_energy_range(double omega_energy) {
  const double omega_sq = kOmegaMass * kOmegaMass;
  const double pion_sq = kPionMass * kPionMass;
  const double rest_energy = (omega_sq + pion_sq) / (2.0 * kOmegaMass);
  const double rest_momentum = (omega_sq - pion_sq) / (2.0 * kOmegaMass);
  const double gamma = omega_energy / kOmegaMass;
  const double gamma_beta = std::sqrt(gamma * gamma - 1.0);
  return {gamma * rest_energy - gamma_beta * rest_momentum,
          gamma * rest_energy + gamma_beta * rest_momentum};
}

// Average over each energy bin of the pion energy density (per MeV) for a
// Gaussian omega energy spectrum, cut to the physical range (omega mass to
// photon energy) and renormalised there. The decay box is folded exactly per
// omega energy (overlap of the box with the bin), then summed over a midpoint
// grid of omega energies.
std::vector<double> folded_pion_spectrum(const OmegaTerm& term) {
  constexpr int kOmegaSteps = 400;
  constexpr double kReach = 6.0;  // Gaussian sigmas kept on either side
  const double low = std::max(kOmegaMass, term.omega_energy - kReach * term.omega_width);
  const double high = std::min(kPhotonEnergy, term.omega_energy + kReach * term.omega_width);
  const double step = (high - low) / kOmegaSteps;

  std::vector<double> density(kEnergyBins, 0.0);
  double weight_sum = 0.0;
  for (int i = 0; i < kOmegaSteps; ++i) {
    const double omega_energy = low + (static_cast<double>(i) + 0.5) * step;
    const double offset = (omega_energy - term.omega_energy) / term.omega_width;
    const double weight = std::exp(-0.5 * offset * offset);
    weight_sum += weight;
    const EnergyRange box = pion_energy_range(omega_energy);
    const double box_height = 1.0 / (box.high - box.low);
    for (int j = 1; j <= kEnergyBins; ++j) {
      const Cell bin = cell_at(0.0, j);
      const double overlap =
          std::min(bin.energy_high, box.high) - std::max(bin.energy_low, box.low);
      if (overlap > 0.0) density[j - 1] += weight * box_height * overlap / kEnergyBinWidth;
    }
  }
  for (double& value : density) value /= weight_sum;
  return density;
}

double omega_value(const OmegaTerm& term, const std::vector<double>& spectrum, const Cell& cell,
                   int energy_bin) {
  if (kinematically_closed(cell)) return 0.0;
  const double theta = cell.angle_deg;
  return term.amplitude * std::exp(-term.slope * theta * theta) * spectrum[energy_bin - 1];
}

// ---------------------------------------------------------------- output

// "0.05 4785.0 1.234567E-01": fixed angle, fixed energy, value with seven
// significant digits, which is ample for plotting and keeps the files small.
std::string format_record(const Cell& cell, double value) {
  std::array<char, 96> buffer{};
  char* out = buffer.data();
  char* const end = buffer.data() + buffer.size();
  out = std::to_chars(out, end, cell.angle_deg, std::chars_format::fixed, 2).ptr;
  *out++ = ' ';
  out = std::to_chars(out, end, energy_centre(cell), std::chars_format::fixed, 1).ptr;
  *out++ = ' ';
  char* const value_start = out;
  out = std::to_chars(out, end, value, std::chars_format::scientific, 6).ptr;
  for (char* c = value_start; c != out; ++c) {
    if (*c == 'e') *c = 'E';
  }
  *out++ = '\n';
  return std::string(buffer.data(), out);
}

bool write_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) file << line;
  file.close();
  if (!file) {
    std::cerr << "make_example_tables: cannot write " << path.string() << '\n';
    return false;
  }
  return true;
}

std::vector<std::string> incoherent_carbon_records() {
  std::vector<std::string> lines;
  for (int slot = 1; slot <= kFineSlots; ++slot) {
    for (int point = 1; point <= kNearElasticPoints; ++point) {
      const Cell cell = cell_at(fine_slot_centre(slot), kNearElasticFirstBin - 1 + point);
      lines.push_back(format_record(cell, incoherent_value(kIncoherentCarbon, cell)));
    }
  }
  return lines;
}

std::vector<std::string> incoherent_lead_records() {
  std::vector<std::string> lines;
  for (int bin = 1; bin <= kCoarseBins; ++bin) {
    for (int point = 1; point <= kNearElasticPoints; ++point) {
      const Cell cell = cell_at(coarse_bin_centre(bin), kNearElasticFirstBin - 1 + point);
      lines.push_back(format_record(cell, incoherent_value(kIncoherentLead, cell)));
    }
  }
  return lines;
}

std::vector<std::string> omega_records(const OmegaTerm& term) {
  const std::vector<double> spectrum = folded_pion_spectrum(term);
  std::vector<std::string> lines;
  for (int bin = 1; bin <= kCoarseBins; ++bin) {
    for (int j = 1; j <= kEnergyBins; ++j) {
      const Cell cell = cell_at(coarse_bin_centre(bin), j);
      lines.push_back(format_record(cell, omega_value(term, spectrum, cell, j)));
    }
  }
  return lines;
}

bool write_all_tables(const std::filesystem::path& dir) {
  return write_lines(dir / "NIC.dat", incoherent_carbon_records()) &&
         write_lines(dir / "NIPb.dat", incoherent_lead_records()) &&
         write_lines(dir / "WNC_C.dat", omega_records(kOmegaCarbon.coherent)) &&
         write_lines(dir / "WNI_C.dat", omega_records(kOmegaCarbon.incoherent)) &&
         write_lines(dir / "WNII_C.dat", omega_records(kOmegaCarbon.inelastic)) &&
         write_lines(dir / "WNC_Pb.dat", omega_records(kOmegaLead.coherent)) &&
         write_lines(dir / "WNI_Pb.dat", omega_records(kOmegaLead.incoherent)) &&
         write_lines(dir / "WNII_Pb.dat", omega_records(kOmegaLead.inelastic));
}

}  // namespace pi0

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_example_tables OUTDIR\n"
                 "writes the eight illustrative (not measured) cross-section tables into OUTDIR\n";
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    std::cerr << "make_example_tables: not a directory: " << dir.string() << '\n';
    return 1;
  }
  return pi0::write_all_tables(dir) ? 0 : 1;
}
