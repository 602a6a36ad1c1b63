#pragma once
// How an event file is compressed, chosen by its name: NAME.hepmc3.gz is
// zlib's gzip format, NAME.hepmc3.zst zstd's frame format, any other name
// plain text. The writer (the export) and every reader of the project's
// event files (its checks, the pictures) decide by this one rule; pi0scan
// reads the suffixes through the facts file (tools/print_facts).
#include <array>
#include <string_view>
#include <utility>

namespace pi0hepmc {

enum class Compression { kNone, kGzip, kZstd };

inline constexpr std::array<std::pair<Compression, std::string_view>, 2> kCompressionSuffixes{{
    {Compression::kGzip, ".gz"},
    {Compression::kZstd, ".zst"},
}};

// The compression that the name of `path` asks for.
Compression compression_of(std::string_view path);

// The suffix that names a compression (".gz", ".zst"; "" for none).
std::string_view compression_suffix(Compression compression);

}  // namespace pi0hepmc
