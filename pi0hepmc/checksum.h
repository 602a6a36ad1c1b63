#pragma once
// SHA-256 checksums of the result files of a scan's jobs, against those its
// manifest records. OpenSSL's libcrypto computes them: a widely used,
// tested implementation that uses the processor's SHA instructions where it
// has them, so that checking a scan's files costs little beside reading them.
#include <string>

namespace pi0hepmc {

// The checksum of everything readable from `fd` (from its current offset to
// its end) as 64 lower-case hexadecimal digits; false with the system's
// error in `error` when reading fails.
bool sha256_of_descriptor(int fd, std::string& hex, int& error);

// The checksum of `bytes`, for the tests of the above.
std::string sha256_of_bytes(const std::string& bytes);

}  // namespace pi0hepmc
