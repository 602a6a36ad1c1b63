/*
 * Maps names to compressions and back by the kCompressionSuffixes table; a name that is only a
 * suffix, like ".gz", counts as uncompressed.
 */
#include "pi0hepmc/compression.h"

namespace pi0hepmc {

Compression compression_of(std::string_view path) {
  for (const auto& [compression, suffix] : kCompressionSuffixes) {
    if (path.size() > suffix.size() && path.ends_with(suffix)) return compression;
  }
  return Compression::kNone;
}

std::string_view compression_suffix(Compression compression) {
  for (const auto& [kind, suffix] : kCompressionSuffixes) {
    if (kind == compression) return suffix;
  }
  return {};
}

}  // namespace pi0hepmc
