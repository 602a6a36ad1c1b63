#include "pi0hepmc/compression.h"

#include <array>
#include <utility>

namespace pi0hepmc {
namespace {

constexpr std::array<std::pair<Compression, std::string_view>, 2> kSuffixes{{
    {Compression::kGzip, ".gz"},
    {Compression::kZstd, ".zst"},
}};

}  // namespace

Compression compression_of(std::string_view path) {
  for (const auto& [compression, suffix] : kSuffixes) {
    if (path.size() > suffix.size() && path.ends_with(suffix)) return compression;
  }
  return Compression::kNone;
}

std::string_view compression_suffix(Compression compression) {
  for (const auto& [kind, suffix] : kSuffixes) {
    if (kind == compression) return suffix;
  }
  return {};
}

}  // namespace pi0hepmc
