#include "pi0hepmc/legacy_stream.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "generator/random.h"
#include "generator/trials.h"
#include "xsec/model.h"

namespace pi0hepmc {
namespace {

constexpr uint32_t kMultiplier = 69069u;
constexpr uint32_t kIncrement = 1u;
// EPI0 is written with 7 significant digits from a single-precision value.
constexpr double kEnergyTolerance = 1.2e-6;  // relative
// The azimuth of written PX and PY lies this close to the generator's.
constexpr double kAzimuthTolerance = 1e-5;  // radians
// Trials searched for the next event of a chain.
constexpr uint64_t kMostTrials = uint64_t{1} << 19;
// Draws before the first event of a run on a stream.
constexpr uint64_t kMostLeadingDraws = uint64_t{1} << 20;

uint32_t step(uint32_t state) {
  return state * kMultiplier + kIncrement;
}

uint32_t draw_k(uint32_t state) {
  return state >> 8;
}

struct EventDraws {
  uint32_t k1_low = 0;   // the elasticity draws that give the written energy
  uint32_t k1_high = 0;  // (inclusive); empty when low > high
  double phi = 0;        // the written azimuth, in [0, 2 pi)
};

bool energy_fits(double XMIN, uint32_t k, double EPI0) {
  const double X = pi0::elasticity(XMIN, pi0::draw_value(k));
  const double energy = static_cast<double>(static_cast<float>(X * pi0::E_GAMMA));
  return std::fabs(energy - EPI0) <= kEnergyTolerance * EPI0;
}

bool azimuth_fits(uint32_t k, double phi) {
  double difference = std::fabs(pi0::TWOPI * static_cast<double>(pi0::draw_value(k)) - phi);
  difference = std::min(difference, std::fabs(difference - 2 * std::numbers::pi));
  return difference <= kAzimuthTolerance;
}

EventDraws draws_of(const std::array<float, 4>& fields, double XMIN) {
  EventDraws event;
  const double EPI0 = fields[3];
  const double r1 = (EPI0 / pi0::E_GAMMA - XMIN) / (1.0 - XMIN);
  const double centre = std::floor(r1 * 0x1p24);
  const double reach = kEnergyTolerance * EPI0 / (pi0::E_GAMMA * (1.0 - XMIN)) * 0x1p24 + 4;
  const double low = std::max(0.0, centre - reach);
  const double high = std::min(0x1p24 - 1, centre + reach);
  event.k1_low = 1;
  event.k1_high = 0;
  if (!(low <= high)) return event;
  for (auto k = static_cast<uint32_t>(low); k <= static_cast<uint32_t>(high); ++k) {
    if (!energy_fits(XMIN, k, EPI0)) continue;
    if (event.k1_low > event.k1_high) event.k1_low = k;
    event.k1_high = k;
  }
  double phi = std::atan2(static_cast<double>(fields[1]), static_cast<double>(fields[0]));
  if (phi < 0) phi += 2 * std::numbers::pi;
  event.phi = phi;
  return event;
}

bool accepted_at(const EventDraws& event, uint32_t state_r1) {
  const uint32_t k1 = draw_k(state_r1);
  if (k1 < event.k1_low || k1 > event.k1_high) return false;
  return azimuth_fits(draw_k(step(step(state_r1))), event.phi);
}

// Follows the chain from the first event's r1 state through the others.
bool chain_holds(uint32_t first, const std::vector<EventDraws>& events) {
  uint32_t state = first;
  for (size_t e = 1; e < events.size(); ++e) {
    // After the azimuth of the event before, the next event's trials start.
    uint32_t trial = step(step(step(state)));
    bool found = false;
    for (uint64_t t = 0; t < kMostTrials; ++t) {
      if (accepted_at(events[e], trial)) {
        found = true;
        break;
      }
      trial = step(step(trial));
    }
    if (!found) return false;
    state = trial;
  }
  return true;
}

// The position n of `state` on the cycle from state 0: x_n = state.
uint64_t position_of(uint32_t state) {
  uint64_t n = 0;
  for (int bits = 1; bits <= 32; ++bits) {
    const uint32_t mask = bits == 32 ? 0xFFFF'FFFFu : (uint32_t{1} << bits) - 1;
    if ((pi0::jump_ahead(0u, n) & mask) != (state & mask)) n += uint64_t{1} << (bits - 1);
  }
  return n;
}

}  // namespace

std::optional<uint32_t> legacy_stream_of(const RunSummary& run) {
  if (run.head.size() < 2) return std::nullopt;
  std::vector<EventDraws> events;
  for (size_t e = 0; e < run.head.size() && e < kStreamChainEvents; ++e)
    events.push_back(draws_of(run.head[e], run.XMIN));
  const EventDraws& first = events.front();
  if (first.k1_low > first.k1_high) return std::nullopt;
  for (uint32_t k1 = first.k1_low; k1 <= first.k1_high; ++k1) {
    for (uint32_t low = 0; low < 256; ++low) {
      const uint32_t state = (k1 << 8) | low;
      if (!azimuth_fits(draw_k(step(step(state))), first.phi)) continue;
      if (!chain_holds(state, events)) continue;
      const uint64_t n = position_of(state);
      if (pi0::jump_ahead(0u, n) != state) continue;
      const uint64_t offset = n % pi0::kStreamLength;
      if (offset == 0 || offset > kMostLeadingDraws) continue;
      return static_cast<uint32_t>(n / pi0::kStreamLength);
    }
  }
  return std::nullopt;
}

}  // namespace pi0hepmc
