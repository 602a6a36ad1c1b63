#include "tests/reference_events.h"

#include <Random123/philox.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "textio/writer.h"

namespace pi0test {
namespace {

// The run's constants as the generator's documentation gives them, typed
// here again on purpose: the reference shares nothing with the run.
constexpr double kPhotonEnergy = 5200.0;
constexpr double kPionMass = 134.98;
constexpr double kTwoPi = 6.283185;

int32_t truncated(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t energy_bin(double X) {
  return truncated(kPhotonEnergy * X / 10.0 + 1.0);
}

// Draws of the legacy sequence, one step each.
class CongruentialDraws {
 public:
  explicit CongruentialDraws(uint32_t state) : state_(state) {}
  float next() {
    state_ = state_ * 69069u + 1u;
    return static_cast<float>(state_ >> 8) / 16777216.0f;
  }

 private:
  uint32_t state_;
};

// Draws of one event of the counter-based generator: block b of event i of
// job J under seed S is Philox4x32-10 of the counter (b, i, J low, J high)
// under the key (S low, S high); its four words are four draws, in order.
class PhiloxDraws {
 public:
  PhiloxDraws(uint64_t seed, uint64_t job, uint32_t event)
      : key_{{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)}},
        counter_{{0, event, static_cast<uint32_t>(job), static_cast<uint32_t>(job >> 32)}} {}
  float next() {
    if (used_ == 4) {
      ++counter_[0];
      used_ = 0;
    }
    if (used_ == 0) block_ = r123::Philox4x32()(counter_, key_);
    return static_cast<float>(block_[used_++] >> 8) / 16777216.0f;
  }

 private:
  r123::Philox4x32::key_type key_;
  r123::Philox4x32::ctr_type counter_;
  r123::Philox4x32::ctr_type block_{};
  unsigned used_ = 0;
};

struct Row {
  std::vector<double> cells;  // cells[j] = DSDE(ITETA, j), j = 1..1000
  double envelope = 0.0;
};

Row grid_row(const ReferenceCard& card) {
  Row row;
  row.cells.assign(1001, 0.0);
  for (int j = 1; j <= 1000; ++j) row.cells[j] = card.cell(j);
  for (int j = energy_bin(card.XMIN); j <= 1000; ++j) {
    if (j < 1) throw std::invalid_argument("the reference takes no XMIN below 0");
    if (row.cells[j] > row.envelope) row.envelope = row.cells[j];
  }
  return row;
}

template <class Draws>
std::string one_event(const ReferenceCard& card, const Row& row, Draws& draws) {
  for (;;) {
    const float r1 = draws.next();
    const double X = (1.0 - card.XMIN) * static_cast<double>(r1) + card.XMIN;
    const int32_t bin = energy_bin(X);
    if (bin < 1 || bin > 1000) throw std::invalid_argument("the reference meets no index check");
    const double F = row.cells[bin];
    const float r2 = draws.next();
    const double T = row.envelope * static_cast<double>(r2);
    if (!(T < F)) continue;
    const double E = X * kPhotonEnergy;
    const double squared = E * E - kPionMass * kPionMass;
    if (squared < 0.0) continue;  // no pion below its mass: rejected
    const double p = std::sqrt(squared);
    const float r3 = draws.next();
    const double phi = kTwoPi * static_cast<double>(r3);
    const double c = std::cos((card.TETA_C * kTwoPi) / 360.0);
    const double s = std::sqrt(1.0 - c * c);
    const float px = static_cast<float>((p * s) * std::cos(phi));
    const float py = static_cast<float>((p * s) * std::sin(phi));
    const float pz = static_cast<float>(p * c);
    const float e = static_cast<float>(std::sqrt(p * p + kPionMass * kPionMass));
    return pi0::format_statement(
        {pi0::single_item(px), pi0::single_item(py), pi0::single_item(pz), pi0::single_item(e)});
  }
}

}  // namespace

std::string reference_event_records(const ReferenceCard& card, const ReferenceSource& source,
                                    int64_t first, int64_t count) {
  const Row row = grid_row(card);
  std::string records;
  if (!source.counter) {
    if (first != 0) throw std::invalid_argument("a legacy run starts at its first event");
    CongruentialDraws draws(source.state);
    for (int64_t i = 0; i < count; ++i) records += one_event(card, row, draws);
    return records;
  }
  for (int64_t i = first; i < first + count; ++i) {
    PhiloxDraws draws(source.seed, source.job, static_cast<uint32_t>(i));
    records += one_event(card, row, draws);
  }
  return records;
}

}  // namespace pi0test
