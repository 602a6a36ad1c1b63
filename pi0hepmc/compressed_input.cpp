#include "pi0hepmc/compressed_input.h"

#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <vector>

#include "pi0hepmc/compression.h"
#include "pi0hepmc/export_error.h"

namespace pi0hepmc {
namespace {

// Compressed bytes read at once, and decompressed bytes handed on at once:
// large enough that a reader's lines cost no call into the library each.
constexpr size_t kInputSize = size_t{1} << 16;
constexpr size_t kOutputSize = size_t{1} << 18;

constexpr const char* kCutShort =
    "ends inside its compressed data: the file is cut short (was its writing stopped?)";

// The compressed bytes of a file, a block at a time.
class Source {
 public:
  explicit Source(std::istream& file) : file_(file), bytes_(kInputSize) {}
  // The next block, empty at the end of the file; false on a read error.
  bool next(char*& data, size_t& size) {
    file_.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    data = bytes_.data();
    size = static_cast<size_t>(file_.gcount());
    return !file_.bad();
  }

 private:
  std::istream& file_;
  std::vector<char> bytes_;
};

// What both formats share: the compressed bytes a block at a time, and what
// the end of the file means, which depends only on whether the format's
// last unit (a gzip member, a zstd frame) was whole.
class BlockDecompressor : public DecompressingBuffer {
 protected:
  explicit BlockDecompressor(std::istream& file) : source_(file) {}

  // The next block of compressed bytes; false at the end of the file, or
  // on an error (then said). `format` names the format for an empty file;
  // `whole` says that the data so far ends with a whole unit.
  bool next_block(char*& data, size_t& size, const char* format, bool whole) {
    if (!source_.next(data, size)) {
      fail("cannot be read: " + system_message(errno));
      return false;
    }
    if (size == 0) {
      if (!seen_data_)
        fail(std::string("is empty, not ") + format + " data");
      else if (!whole)
        fail(kCutShort);
      ended_ = true;
      return false;
    }
    seen_data_ = true;
    return true;
  }
  bool ended() const { return ended_; }

 private:
  Source source_;
  bool seen_data_ = false;
  bool ended_ = false;
};

// The gzip format: one member, or several written one after the other (as
// `cat a.gz b.gz` makes), each a whole gzip stream.
class GzipBuffer : public BlockDecompressor {
 public:
  explicit GzipBuffer(std::istream& file) : BlockDecompressor(file), out_(kOutputSize) {
    // 15: the largest window; +16: the gzip wrapper only, not zlib's.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) fail("zlib cannot start: out of memory?");
  }
  ~GzipBuffer() override { inflateEnd(&z_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (error().empty() && !ended()) {
      if (z_.avail_in == 0 && !refill()) break;
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        between_members_ = true;
        inflateReset(&z_);
      } else if (status == Z_OK || status == Z_BUF_ERROR) {
        between_members_ = false;
      } else {
        fail(std::string("is not sound gzip data (") + (z_.msg ? z_.msg : "zlib error") + ")");
        break;
      }
      const size_t made = out_.size() - z_.avail_out;
      if (made > 0) {
        setg(out_.data(), out_.data(), out_.data() + made);
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  // More compressed bytes; false at the end of the file (or on an error).
  bool refill() {
    char* data = nullptr;
    size_t size = 0;
    if (!next_block(data, size, "gzip", between_members_)) return false;
    z_.next_in = reinterpret_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    return true;
  }

  std::vector<char> out_;
  z_stream z_{};
  bool between_members_ = false;
};

// zstd's frame format: one frame or several one after the other.
class ZstdBuffer : public BlockDecompressor {
 public:
  explicit ZstdBuffer(std::istream& file)
      : BlockDecompressor(file), out_(kOutputSize), context_(ZSTD_createDStream()) {
    if (context_ == nullptr) fail("zstd cannot start: out of memory?");
  }
  ~ZstdBuffer() override { ZSTD_freeDStream(context_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (error().empty() && !ended()) {
      if (in_.pos == in_.size && !refill()) break;
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t status = ZSTD_decompressStream(context_, &out, &in_);
      if (ZSTD_isError(status)) {
        fail(std::string("is not sound zstd data (") + ZSTD_getErrorName(status) + ")");
        break;
      }
      // 0: a frame is whole and every byte of it handed out.
      between_frames_ = status == 0;
      if (out.pos > 0) {
        setg(out_.data(), out_.data(), out_.data() + out.pos);
        return traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::eof();
  }

 private:
  bool refill() {
    char* data = nullptr;
    size_t size = 0;
    if (!next_block(data, size, "zstd", between_frames_)) return false;
    in_ = ZSTD_inBuffer{data, size, 0};
    return true;
  }

  std::vector<char> out_;
  ZSTD_DStream* context_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool between_frames_ = false;
};

}  // namespace

EventFileInput::EventFileInput(const std::string& path) : file_(path, std::ios::binary) {
  if (!file_) throw ExportError{path, "cannot be opened: " + system_message(errno)};
  switch (compression_of(path)) {
    case Compression::kGzip:
      buffer_ = std::make_unique<GzipBuffer>(file_);
      break;
    case Compression::kZstd:
      buffer_ = std::make_unique<ZstdBuffer>(file_);
      break;
    case Compression::kNone:
      break;
  }
  stream_ = std::make_unique<std::istream>(buffer_ ? static_cast<std::streambuf*>(buffer_.get())
                                                   : file_.rdbuf());
}

EventFileInput::~EventFileInput() = default;

std::string EventFileInput::error() const {
  // A plain file's reading errors leave the stream short of its events,
  // which the reader's count of them shows; the stream's own state cannot
  // tell them from a line HepMC3 declined.
  return buffer_ ? buffer_->error() : std::string();
}

}  // namespace pi0hepmc
