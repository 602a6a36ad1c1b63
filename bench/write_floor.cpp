// The write floor of a run: the bytes of an events.dat written from memory
// with pi0gen's own pattern of output (an existing file opened for writing,
// blocks of 256 KiB, the old content cut after the first block), so that the
// whole-run benchmark can say how far a run is from the cost of its output.
//
//   write_floor SOURCE TARGET
//
// Reads SOURCE into memory (not timed), writes it to TARGET, which must
// exist, and prints the seconds the writing took.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr size_t kBlock = size_t{1} << 18;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_floor SOURCE TARGET\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();

  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(argv[2], O_WRONLY);
  if (fd < 0) return 1;
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t size = std::min(kBlock, bytes.size() - at);
    if (!write_all(fd, bytes.data() + at, size)) return 1;
    if (at == 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  }
  if (::close(fd) != 0) return 1;
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", seconds.count());
  return 0;
}
