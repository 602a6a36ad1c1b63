// Compressed event files read back: every byte as written, whatever the
// buffers' boundaries, several gzip members or zstd frames one after the
// other; a file cut short, damaged or empty is said, not taken for a whole
// one. The compressed bytes are made here by zlib and zstd directly.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <iterator>
#include <string>
#include <vector>

#include "pi0hepmc/compressed_input.h"
#include "pi0hepmc/export_error.h"
#include "tests/harness.h"

namespace pi0test {
namespace {

// A text that compresses (repeated lines) and has enough bytes to cross
// every buffer of the reader several times.
std::string event_like_text() {
  std::string text;
  // Lines are appended until the text reaches 3 MiB (3 << 20 = 3145728 bytes), so the reader must
  // refill its buffers many times and meets the member boundary at an arbitrary offset.
  for (int i = 0; text.size() < (size_t{3} << 20); ++i)
    text += "P " + std::to_string(i) + " 1 111 " + std::to_string(i * 0.001) + " 0 5.2e+03\n";
  return text;
}

std::string gzip_member(const std::string& text) {
  z_stream z{};
  // A windowBits of 15 + 16 makes zlib write a gzip header and trailer rather than a zlib wrapper,
  // so the result is one whole gzip member.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The output is sized above deflateBound, so the single Z_FINISH call below ends the stream;
  // otherwise the expectation on Z_STREAM_END fails.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer is cut to the bytes deflate actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_frame(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // One call gives one complete zstd frame at level 3; concatenating two calls' results gives two
  // frames.
  const size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

struct Read {
  std::string text;
  std::string error;
};

Read read_back(const std::string& path) {
  pi0hepmc::EventFileInput input(path);
  Read read;
  // The stream is drained to its end before error() is taken, so the error describes the whole
  // read.
  read.text.assign(std::istreambuf_iterator<char>(input.stream()), {});
  read.error = input.error();
  return read;
}

struct Case {
  const char* name;
  const char* file;
  // Each format supplies its own compressor, so the same tests run for gzip members and zstd
  // frames.
  std::string (*compress)(const std::string&);
};

class CompressedInput : public ::testing::TestWithParam<Case> {
 protected:
  WorkDir dir_;
};

TEST_P(CompressedInput, ReadsBackEveryByteOfSeveralMembers) {
  const Case& c = GetParam();
  const std::string first = event_like_text();
  const std::string second = "E 2 1 3\nW 1\n";
  // The long member comes first, so the second member starts right after a buffer-crossing stream
  // ends.
  dir_.write(c.file, c.compress(first) + c.compress(second));
  const Read read = read_back(dir_.file_path(c.file));
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.text == first + second) << read.text.size() << " bytes";
}

TEST_P(CompressedInput, SaysWhenCutShortDamagedOrEmpty) {
  const Case& c = GetParam();
  const std::string whole = c.compress(event_like_text());
  // Keeping half the bytes cuts the stream inside its compressed data, well before any trailer.
  dir_.write(c.file, whole.substr(0, whole.size() / 2));
  Read read = read_back(dir_.file_path(c.file));
  EXPECT_NE(read.error.find("cut short"), std::string::npos) << read.error;
  EXPECT_LT(read.text.size(), event_like_text().size());

  std::string damaged = whole;
  // Bytes 20 to 59 are each XORed with a nonzero value, so every one of the 40 bytes changes.
  for (size_t i = 20; i < 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  dir_.write(c.file, damaged);
  read = read_back(dir_.file_path(c.file));
  EXPECT_NE(read.error.find("is not sound"), std::string::npos) << read.error;

  // A zero-length file must be reported as empty, not read as a file with no text.
  dir_.write(c.file, "");
  read = read_back(dir_.file_path(c.file));
  EXPECT_NE(read.error.find("is empty"), std::string::npos) << read.error;
  EXPECT_EQ(read.text, "");
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressedInput,
                         ::testing::Values(Case{"gzip", "e.hepmc3.gz", gzip_member},
                                           Case{"zstd", "e.hepmc3.zst", zstd_frame}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainInput, ReadsTheFileAsItIsAndRefusesAMissingOne) {
  WorkDir dir;
  dir.write("e.hepmc3", "HepMC::Version 3.01.02\n");
  const Read read = read_back(dir.file_path("e.hepmc3"));
  EXPECT_EQ(read.text, "HepMC::Version 3.01.02\n");
  EXPECT_EQ(read.error, "");
  try {
    // A missing file must throw from the constructor, before any stream is read.
    pi0hepmc::EventFileInput missing(dir.file_path("none.hepmc3.gz"));
    ADD_FAILURE() << "a missing file opened";
  } catch (const pi0hepmc::ExportError& error) {
    EXPECT_EQ(error.subject, dir.file_path("none.hepmc3.gz"));
    EXPECT_EQ(error.what, "cannot be opened: No such file or directory");
  }
}

}  // namespace
}  // namespace pi0test
