#pragma once
// An event file read back as the text its writer wrote, whatever the
// compression its name asks for (compression.h): HepMC3's readers take a
// std::istream, and the HepMC3 of older distributions reads no compressed
// file itself, so the decompression sits under the stream.
#include <fstream>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace pi0hepmc {

// The decompressed bytes of a gzip or zstd file, one buffer at a time. A
// damaged or cut file ends the stream early; error() then says why, since a
// stream's end alone cannot tell a damaged file from a whole one.
class DecompressingBuffer : public std::streambuf {
 public:
  ~DecompressingBuffer() override = default;
  // Empty while the bytes read so far are sound.
  const std::string& error() const { return error_; }

 protected:
  void fail(std::string what) { error_ = std::move(what); }

 private:
  std::string error_;
};

// One event file opened for reading: plain, gzip or zstd by its name.
class EventFileInput {
 public:
  // Throws ExportError naming `path` when it cannot be opened.
  explicit EventFileInput(const std::string& path);
  ~EventFileInput();
  EventFileInput(const EventFileInput&) = delete;
  EventFileInput& operator=(const EventFileInput&) = delete;

  std::istream& stream() { return *stream_; }
  // Why a compressed file ended before its end (damaged or cut short, a
  // read error), or empty.
  std::string error() const;

 private:
  std::ifstream file_;
  std::unique_ptr<DecompressingBuffer> buffer_;  // none for a plain file
  std::unique_ptr<std::istream> stream_;
};

}  // namespace pi0hepmc
