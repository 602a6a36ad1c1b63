/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface: start() makes and
 * initialises a context, bytes go in with EVP_DigestUpdate, and finish() finalises it and encodes
 * the digest. The context sits in a unique_ptr, so it is freed on every return or throw.
 */
#include "pi0hepmc/checksum.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace pi0hepmc {
namespace {

constexpr size_t kBlock = size_t{1} << 20;

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context start() {
  Context context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
  return context;
}

std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw std::bad_alloc();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA3 gives "a", then "3".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

bool sha256_of_descriptor(int fd, std::string& hex, int& error) {
  Context context = start();
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal is retried, not reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    // A read of 0 bytes is the end of the file; the digest covers everything read before it.
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(got));
  }
  hex = finish(context.get());
  return true;
}

std::string sha256_of_bytes(const std::string& bytes) {
  Context context = start();
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  return finish(context.get());
}

}  // namespace pi0hepmc
