#include "pi0hepmc/run_input.h"

namespace pi0hepmc {

std::string RandomOrigin::text() const {
  switch (kind) {
    case Kind::kCounter: {
      std::string events = count == 0 ? "no events"
                                      : "events " + std::to_string(first) + " to " +
                                            std::to_string(first + count - 1);
      return "seed " + std::to_string(seed) + ", job " + std::to_string(job) + ", " + events;
    }
    case Kind::kLegacy:
      return "stream " + std::to_string(stream) + (inferred ? ", found from its events" : "");
    case Kind::kUnknown:
      break;
  }
  return "";
}

}  // namespace pi0hepmc
