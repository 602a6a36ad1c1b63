#pragma once
// The free-form reader of the run card and the cross-section tables. Values
// are separated by blanks, commas or record ends; every read starts on a new
// record and takes as many records as it needs. A failed read never returns:
// it stops the run with 24, 39, 59 or 64 naming the channel and its file.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pi0 {

struct InputChannel {
  int channel = 0;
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

enum class TargetKind { Integer, Double };

// A read target: the value it receives, or nothing when the input holds a
// null value for it (then it keeps what it held).
struct ReadTarget {
  TargetKind kind;
  void* value;
};

inline ReadTarget integer_target(int32_t& value) {
  return {TargetKind::Integer, &value};
}
inline ReadTarget double_target(double& value) {
  return {TargetKind::Double, &value};
}

void OPEN_INPUT(InputChannel& in, int channel, const char* name);
void CLOSE_INPUT(InputChannel& in);

// One read statement over its targets, in order.
void READ(InputChannel& in, const ReadTarget* targets, size_t count);

inline void READ_INTEGER(InputChannel& in, int32_t& value) {
  ReadTarget target = integer_target(value);
  READ(in, &target, 1);
}
inline void READ_DOUBLE(InputChannel& in, double& value) {
  ReadTarget target = double_target(value);
  READ(in, &target, 1);
}
// One record of a cross-section table: three doubles.
inline void READ_DOUBLES(InputChannel& in, double& a, double& b, double& c) {
  ReadTarget targets[3] = {double_target(a), double_target(b), double_target(c)};
  READ(in, targets, 3);
}

}  // namespace pi0
