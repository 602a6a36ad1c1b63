#pragma once
// The free-form reader of the run card and the cross-section tables. Values
// are separated by blanks, commas or record ends; every read starts on a new
// record and takes as many records as it needs. A failed read never returns:
// it stops the run with 24, 39, 59 or 64 naming the channel and its file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pi0 {

// A file open for reading on its channel, with the bytes read ahead of the
// reading position. It owns its descriptor: destroying it closes the file.
struct InputChannel {
  explicit InputChannel(int channel_number) : channel(channel_number) {}
  ~InputChannel();
  InputChannel(const InputChannel&) = delete;
  InputChannel& operator=(const InputChannel&) = delete;

  bool is_open() const { return fd >= 0; }

  const int channel;
  int fd = -1;
  // Bytes read from the file and not yet passed: [data_begin, data_end) of
  // `buffer`. A record is always contiguous in the buffer; the buffer only
  // grows for a record longer than itself.
  std::vector<char> buffer;
  size_t data_begin = 0;
  size_t data_end = 0;
  bool at_end_of_file = false;
  // The current record [record_begin, record_end) and the reading position.
  const char* record_begin = nullptr;
  const char* record_end = nullptr;
  const char* position = nullptr;
};

enum class TargetKind { kInteger, kDouble };

// A read target: the value it receives, or nothing when the input holds a
// null value for it (then it keeps what it held).
struct ReadTarget {
  TargetKind kind;
  void* value;
};

inline ReadTarget integer_target(int32_t& value) {
  return {TargetKind::kInteger, &value};
}
inline ReadTarget double_target(double& value) {
  return {TargetKind::kDouble, &value};
}

// Opens an existing file by its plain name on the channel's number; a file
// the channel held before is closed first.
void open_input(InputChannel& in, std::string_view name);
void close_input(InputChannel& in);

// One read statement over its targets, in order.
void read(InputChannel& in, const ReadTarget* targets, size_t count);

inline void read_integer(InputChannel& in, int32_t& value) {
  ReadTarget target = integer_target(value);
  read(in, &target, 1);
}
inline void read_double(InputChannel& in, double& value) {
  ReadTarget target = double_target(value);
  read(in, &target, 1);
}
// One record of a cross-section table: three doubles.
inline void read_doubles(InputChannel& in, double& a, double& b, double& c) {
  ReadTarget targets[3] = {double_target(a), double_target(b), double_target(c)};
  read(in, targets, 3);
}

}  // namespace pi0
