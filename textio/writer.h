#pragma once
// The record writer: every byte of the result files goes through here. One
// output statement lays its items out as records of at most 80 characters,
// each ended by CR LF, in the fixed field form of each item's kind.
//
// Records are gathered in a buffer per file and written in large blocks.
// Nothing a user could lose is lost by that: at the normal end, at every
// fatal stop and on SIGINT, SIGTERM or SIGHUP every completed record is on
// its file and no part of an unfinished one is. A file's earlier content is
// cut off with the first bytes this run writes to it, so a file that
// receives no record keeps what it held.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace pi0 {

inline constexpr int LINE_WIDTH = 80;

struct OutputItem {
  enum class Kind { Text, Integer, Single, Double };
  Kind kind;
  std::string_view text;
  int32_t integer = 0;
  float single = 0.0f;
  double real = 0.0;
};

inline OutputItem TEXT(std::string_view text) {
  return {OutputItem::Kind::Text, text};
}
inline OutputItem INTEGER(int32_t value) {
  return {OutputItem::Kind::Integer, {}, value};
}
inline OutputItem SINGLE(float value) {
  return {OutputItem::Kind::Single, {}, 0, value};
}
inline OutputItem DOUBLE(double value) {
  return {OutputItem::Kind::Double, {}, 0, 0.0f, value};
}

inline constexpr size_t OUTPUT_BUFFER_SIZE = size_t{1} << 18;

struct OutputFile {
  int channel = 0;
  int fd = -1;
  bool regular_file = false;  // only a regular file has earlier content to cut off
  bool cut_pending = false;
  bool failed = false;
  // buffer[written, committed) holds complete records not yet on the file.
  size_t written = 0;
  std::atomic<size_t> committed{0};
  char buffer[OUTPUT_BUFFER_SIZE];
};

// Opens an existing file by its plain name on a channel, for writing from its start.
void OPEN_OUTPUT(OutputFile& file, int channel, const char* name);

// One output statement. A refused write stops the run with 38.
void WRITE_RECORD(OutputFile& file, const OutputItem* items, size_t count);
inline void WRITE_RECORD(OutputFile& file, std::initializer_list<OutputItem> items) {
  WRITE_RECORD(file, items.begin(), items.size());
}

// Writes what the buffer holds and closes the file.
void CLOSE_OUTPUT(OutputFile& file);

}  // namespace pi0
