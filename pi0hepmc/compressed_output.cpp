#include "pi0hepmc/compressed_output.h"

#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <new>

namespace pi0hepmc {
namespace {

// Text taken in before it goes to the compressor: a large block, so that
// the compressor is called rarely.
constexpr size_t kInputBlock = size_t{1} << 18;
// Compressed bytes handed to the file at once.
constexpr size_t kOutputBlock = size_t{1} << 17;

// zlib's gzip format: a window of 2^15 bytes, the gzip wrapper (16 added to
// the window bits), zlib's default level. The header has no name and no
// time, so the bytes depend on the events alone.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemoryLevel = 8;

class GzipBuffer final : public CompressingBuffer {
 public:
  explicit GzipBuffer(std::streambuf& sink)
      : CompressingBuffer(sink), output_(new char[kOutputBlock]) {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kGzipMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~GzipBuffer() override { deflateEnd(&stream_); }

 protected:
  bool compress(const char* data, size_t size, bool end) override {
    // The input block is smaller than zlib's counts can hold.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    const int flush = end ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(output_.get());
      stream_.avail_out = static_cast<uInt>(kOutputBlock);
      const int status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) {
        fail_in_compressor(std::string("zlib: ") +
                           (stream_.msg != nullptr ? stream_.msg : "error"));
        return false;
      }
      if (!emit(output_.get(), kOutputBlock - stream_.avail_out)) return false;
      if (end ? status == Z_STREAM_END : stream_.avail_out != 0) return true;
    }
  }

 private:
  z_stream stream_{};
  std::unique_ptr<char[]> output_;
};

// zstd's frame format at its default level, with the checksum of the
// content, so that a reader finds a damaged file.
class ZstdBuffer final : public CompressingBuffer {
 public:
  explicit ZstdBuffer(std::streambuf& sink)
      : CompressingBuffer(sink), context_(ZSTD_createCCtx()), output_(new char[kOutputBlock]) {
    if (context_ == nullptr) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
  }
  ~ZstdBuffer() override { ZSTD_freeCCtx(context_); }

 protected:
  bool compress(const char* data, size_t size, bool end) override {
    ZSTD_inBuffer input{data, size, 0};
    const ZSTD_EndDirective directive = end ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer output{output_.get(), kOutputBlock, 0};
      const size_t left = ZSTD_compressStream2(context_, &output, &input, directive);
      if (ZSTD_isError(left) != 0) {
        fail_in_compressor(std::string("zstd: ") + ZSTD_getErrorName(left));
        return false;
      }
      if (!emit(output_.get(), output.pos)) return false;
      // Done when the input is taken and, at the end, the frame is closed.
      if (end ? left == 0 : input.pos == input.size) return true;
    }
  }

 private:
  ZSTD_CCtx* context_;
  std::unique_ptr<char[]> output_;
};

}  // namespace

std::unique_ptr<CompressingBuffer> CompressingBuffer::make(Compression compression,
                                                           std::streambuf& sink) {
  switch (compression) {
    case Compression::kGzip:
      return std::make_unique<GzipBuffer>(sink);
    case Compression::kZstd:
      return std::make_unique<ZstdBuffer>(sink);
    case Compression::kNone:
      break;
  }
  return nullptr;
}

CompressingBuffer::CompressingBuffer(std::streambuf& sink)
    : sink_(sink), input_(new char[kInputBlock]) {
  setp(input_.get(), input_.get() + kInputBlock);
}

CompressingBuffer::~CompressingBuffer() = default;

bool CompressingBuffer::emit(const char* data, size_t size) {
  while (size > 0) {
    // sputn takes a signed count; a block is far below its limit.
    const std::streamsize written = sink_.sputn(data, static_cast<std::streamsize>(size));
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool CompressingBuffer::drain(bool end) {
  if (failed_ || finished_) return false;
  const size_t size = static_cast<size_t>(pptr() - pbase());
  if (!compress(pbase(), size, end)) {
    failed_ = true;
    // Nothing more is taken in.
    setp(nullptr, nullptr);
    return false;
  }
  setp(input_.get(), input_.get() + kInputBlock);
  return true;
}

CompressingBuffer::int_type CompressingBuffer::overflow(int_type c) {
  if (!drain(false)) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int CompressingBuffer::sync() {
  if (!drain(false)) return -1;
  return sink_.pubsync();
}

bool CompressingBuffer::finish() {
  if (!drain(true)) return false;
  finished_ = true;
  setp(nullptr, nullptr);
  return sink_.pubsync() == 0;
}

}  // namespace pi0hepmc
