#pragma once
// A stream buffer that compresses what is written to it, in zlib's gzip
// format or zstd's frame format, into another stream buffer (the output
// file's). HepMC3's writer writes to a std::ostream over it and knows
// nothing of the compression. The compressed bytes go to the file as they
// come, a block at a time; finish() ends the compressed stream, so a file
// whose export failed before it has no valid end and no reader takes it for
// a whole one.
#include <memory>
#include <streambuf>
#include <string>

#include "pi0hepmc/compression.h"

namespace pi0hepmc {

class CompressingBuffer : public std::streambuf {
 public:
  // A buffer compressing as `compression` (not kNone) into `sink`. Throws
  // std::bad_alloc when the compressor cannot get its memory.
  static std::unique_ptr<CompressingBuffer> make(Compression compression, std::streambuf& sink);

  ~CompressingBuffer() override;
  CompressingBuffer(const CompressingBuffer&) = delete;
  CompressingBuffer& operator=(const CompressingBuffer&) = delete;

  // Compresses what is left and ends the compressed stream; false when that
  // failed (the sink refused a write, or the compressor an input).
  bool finish();

  // The compressor's own reason for a failure, "" when it had none (the
  // sink refused a write: the sink has the system's reason).
  const std::string& compressor_error() const { return compressor_error_; }

 protected:
  explicit CompressingBuffer(std::streambuf& sink);

  // Compresses [data, data + size); `end` ends the stream. Writes the
  // compressed bytes through emit(); false on failure.
  virtual bool compress(const char* data, size_t size, bool end) = 0;
  // Hands compressed bytes to the sink; false when it refused them.
  bool emit(const char* data, size_t size);
  void fail_in_compressor(std::string reason) { compressor_error_ = std::move(reason); }

  int_type overflow(int_type c) override;
  // Compresses what is buffered without ending a block of the compressor:
  // the HepMC3 writer flushes its stream now and then, and a flush of the
  // compressor at each would cost bytes. Nothing reads the file before it
  // is finished.
  int sync() override;

 private:
  bool drain(bool end);

  std::streambuf& sink_;
  std::unique_ptr<char[]> input_;
  bool failed_ = false;
  bool finished_ = false;
  std::string compressor_error_;
};

}  // namespace pi0hepmc
