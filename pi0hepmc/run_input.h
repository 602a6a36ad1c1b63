#pragma once
// What is known of a run before its result files are read: where they are,
// its run card if there is one, and, for a job of a scan, what its manifest
// records of it (its random numbers, the generator's version).
#include <cstdint>
#include <optional>
#include <string>

namespace pi0hepmc {

// The random numbers a run drew, as its scan recorded them. A run
// directory records none.
struct RandomOrigin {
  enum class Kind { kUnknown, kCounter, kLegacy };
  Kind kind = Kind::kUnknown;
  // kCounter: pi0gen --seed seed --job job --events first:count
  uint64_t seed = 0;
  uint64_t job = 0;
  uint64_t first = 0;
  uint64_t count = 0;
  // kLegacy: pi0gen --stream stream
  uint64_t stream = 0;
  // Not recorded but found from the run's events (a legacy stream).
  bool inferred = false;

  // "seed S, job J, events F to L" or "stream K"; "" when unknown.
  std::string text() const;
};

// How much of a run's events.dat is read to check it.
enum class EventsCheck {
  // Every record, its energy filling the X table's rows exactly, and a
  // scan job's checksum of the file: an export that reads all events.
  kEveryRecord,
  // Its header, its size (the header and NEVENT records of their fixed
  // length; a scan job's against the manifest too) and its first records:
  // for a task that writes one part of a sample (--part K), which reads
  // only its share of each run. The export of every part, or of the one
  // file, makes the whole check.
  kSizeAndHead,
};

struct RunInput {
  std::string directory;  // its result files are here; messages name it
  // The run card's text, when known: the scan's record of it, or the
  // run directory's in.dat.
  std::optional<std::string> card;
  std::string card_name;  // where the card comes from, for messages
  int scan = -1;          // the scan it belongs to (from 0), or -1
  std::string job_name;   // its name in the scan
  int process = 0;        // IPROC of its job in the scan
  RandomOrigin random;
  std::string pi0gen_version;  // as the scan recorded it
};

}  // namespace pi0hepmc
