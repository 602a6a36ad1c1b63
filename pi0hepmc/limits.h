#pragma once
// The most parts and workers pi0hepmc takes: each part is a file open at
// once, and the deal counts every bin's events in every part. pi0scan reads
// them through the facts file (tools/print_facts) to refuse --export-parts
// before a scan runs.
#include <cstdint>

namespace pi0hepmc {

inline constexpr int64_t kMostParts = 10000;
inline constexpr int64_t kMostWorkers = 1024;

}  // namespace pi0hepmc
