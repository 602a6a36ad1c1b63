#pragma once
// What the end-to-end tests of pi0hepmc share: running the real pi0gen and
// pi0hepmc, reading the result files independently of the exporter,
// reading the exported files back through HepMC3's own readers, and making
// scan directories as pi0scan leaves them.
#include <HepMC3/Attribute.h>
#include <HepMC3/GenCrossSection.h>
#include <HepMC3/GenEvent.h>
#include <HepMC3/GenParticle.h>
#include <HepMC3/GenRunInfo.h>
#include <HepMC3/GenVertex.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/process/process.h"

namespace pi0test {

// ---------------------------------------------------------------------------
// Running the programs

// Starts `program` with `arguments` in this process's directory, standard
// output to the file `output`, with `asan_extra` added to AddressSanitizer's
// settings.
Child start_program(const char* program, const std::vector<std::string>& arguments,
                    const std::string& output, const std::string& asan_extra = "");

Outcome pi0hepmc(const std::vector<std::string>& arguments, const std::string& output = "/dev/null",
                 const std::string& asan_extra = "");

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string golden_dir(const std::string& name);

// A real pi0gen run with `arguments` in a fresh working directory holding
// the fixture tables of the pair and `card`; fails the test unless it ends
// with `expected_status`.
std::unique_ptr<WorkDir> pi0gen_run(int iproc, int itarget, const std::string& card,
                                    int expected_status = 0,
                                    const std::vector<std::string>& arguments = {});

// ---------------------------------------------------------------------------
// Reading the result files independently of the exporter

std::vector<std::string> records_of(const std::string& text);

using Record = std::array<float, 4>;  // PX, PY, PZ, EPI0

// The event records of events.dat, each number converted by strtof.
std::vector<Record> event_records(const std::string& events_dat);

struct RunHeader {
  double sigma;   // SIGMA, microbarn/rad
  double dteta;   // DTETA, degrees
  double teta_c;  // TETA_C, degrees
};
RunHeader run_header(const std::string& directory);

// The documented cross-section of an angle bin, in pb.
double bin_sigma_pb(const RunHeader& header);

// SHA-256 of a file by the system's sha256sum, independent of the exporter.
std::string sha256sum(const std::string& path);

// ---------------------------------------------------------------------------
// The exported file read back

enum class Format { kHepMC3, kHepMC2 };

std::shared_ptr<HepMC3::GenRunInfo> read_back(
    Format format, const std::string& path,
    const std::function<void(const HepMC3::GenEvent&)>& each);

// A number read back that stands for a single-precision field: the exporter
// writes such a number with the digits that give back the field's value,
// and read as a double it narrows to exactly that value.
inline bool reads_as(double read, float field) {
  return static_cast<float>(read) == field;
}

// The pi0 of an event.
const HepMC3::FourVector& pion_of(const HepMC3::GenEvent& event);

// Polar angle (degrees) and azimuth (radians) of a momentum.
double polar_degrees(double px, double py, double pz);
double azimuth(double px, double py);
// |a - b| as angles, within [0, pi].
double azimuth_distance(double a, double b);

struct Target {
  int pdg_id;
  double mass;  // MeV, nuclear
};
// Nuclear masses of carbon-12 and lead-208 to the keV.
inline const Target kCarbon{1000060120, 11174.864};
inline const Target kLead{1000822080, 193687.692};

// A run attribute as a double.
double attribute_number(const HepMC3::GenRunInfo& info, const std::string& name);

// ---------------------------------------------------------------------------
// Scan directories as pi0scan leaves them

// The job key of a bin: IPROC * 2^40 + ITARGET * 2^32 + b.
uint64_t job_key(int iproc, int itarget, int bin);

// Makes a scan directory in `root` job by job with the real pi0gen, and
// writes its manifest with the sizes and checksums of the results.
class ScanBuilder {
 public:
  // A counter-based scan under `seed`, or (no seed) one on legacy streams.
  ScanBuilder(std::string root, int iproc, int itarget, std::string xmin, std::string dx,
              std::optional<uint64_t> seed);

  const std::string& root() const { return root_; }
  std::string job_dir(const std::string& name) const;

  // A job of the counter generator: events [first, first + count) of a job
  // of `nevent` events at `teta` (the bin's number b in its key).
  void add_counter_job(const std::string& name, const std::string& teta, int bin, int nevent,
                       uint64_t first, uint64_t count);
  // A job on a legacy stream.
  void add_stream_job(const std::string& name, const std::string& teta, int nevent,
                      uint64_t stream);
  void leave_out(const std::string& theta, const std::string& reason);
  // Table files the jobs use instead of the fixture tables.
  void use_table(const std::string& name, const std::string& content);

  // The manifest as it will be written; tests may change it first.
  nlohmann::ordered_json& manifest() { return manifest_; }
  nlohmann::ordered_json& record(const std::string& name);
  void write_manifest() const;

 private:
  void run_job(const std::string& name, const std::string& card, int nevent,
               const std::vector<std::string>& arguments, nlohmann::ordered_json random,
               const std::string& teta);

  std::string root_;
  int iproc_;
  int itarget_;
  std::string xmin_;
  std::string dx_;
  std::optional<uint64_t> seed_;
  std::vector<std::pair<std::string, std::string>> tables_;
  nlohmann::ordered_json manifest_;
};

}  // namespace pi0test
