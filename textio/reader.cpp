#include "textio/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/channels.h"
#include "runtime/diagnostics.h"
#include "runtime/fatal_stop.h"

namespace pi0 {
namespace {

constexpr size_t kReadBlock = size_t{1} << 16;

// ---------------------------------------------------------------------------
// Records

// Moves the unread bytes to the front and appends the next block of the file.
// Returns false at the end of the file.
bool fill_buffer(InputChannel& in) {
  if (in.at_end_of_file) return false;
  if (in.data_begin > 0) {
    std::memmove(in.buffer.data(), in.buffer.data() + in.data_begin, in.data_end - in.data_begin);
    in.data_end -= in.data_begin;
    in.data_begin = 0;
  }
  // Only a record longer than the whole buffer makes it grow.
  if (in.data_end == in.buffer.size()) in.buffer.resize(in.buffer.size() * 2);
  ssize_t got;
  do {
    got = ::read(in.fd, in.buffer.data() + in.data_end, in.buffer.size() - in.data_end);
  } while (got < 0 && errno == EINTR);
  if (got < 0) file_failure(kDiagReadError, in.channel, errno);
  if (got == 0) {
    in.at_end_of_file = true;
    return false;
  }
  in.data_end += static_cast<size_t>(got);
  return true;
}

void make_current(InputChannel& in, const char* begin, const char* end) {
  in.record_begin = begin;
  in.record_end = end;
  in.position = begin;
}

// Makes the next record of the file the current one; false when there is none.
// The previous record's text is given up here and may be moved.
bool next_record(InputChannel& in) {
  size_t scanned = 0;  // bytes after data_begin known to hold no line feed
  for (;;) {
    char* start = in.buffer.data() + in.data_begin;
    size_t available = in.data_end - in.data_begin;
    auto* line_feed = static_cast<char*>(std::memchr(start + scanned, '\n', available - scanned));
    if (line_feed != nullptr) {
      char* end = line_feed;
      if (end > start && end[-1] == '\r') --end;  // CR LF reads like LF
      make_current(in, start, end);
      in.data_begin = static_cast<size_t>(line_feed + 1 - in.buffer.data());
      return true;
    }
    scanned = available;
    if (!fill_buffer(in)) {
      if (in.data_end == in.data_begin) return false;
      // A last line without a line feed is still a record.
      make_current(in, in.buffer.data() + in.data_begin, in.buffer.data() + in.data_end);
      in.data_begin = in.data_end;
      return true;
    }
  }
}

[[noreturn]] void fail(const InputChannel& in, int number) {
  file_failure(number, in.channel);
}

// ---------------------------------------------------------------------------
// Characters

bool is_skipped_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Where a truth token or a word ends.
bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == '/' || c == ')';
}
// Where a numeric token ends: an asterisk makes it a repeat count.
bool ends_number(char c) {
  return ends_value(c) || c == '*';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_sign(char c) {
  return c == '+' || c == '-';
}
bool is_exponent_letter(char c) {
  return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q';
}
bool is_word_start(char c) {
  return c == 'I' || c == 'i' || c == 'N' || c == 'n';
}
bool is_truth_letter(char c) {
  return c == 'T' || c == 't' || c == 'F' || c == 'f';
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// ---------------------------------------------------------------------------
// Tokens

enum class TokenKind { kNull, kSlash, kNumeric, kWord, kTruth };

struct Token {
  TokenKind kind = TokenKind::kNull;
  const char* begin = nullptr;
  const char* end = nullptr;
  bool real_form = false;  // numeric with a decimal point or an exponent letter
};

enum class Previous { kNothing, kValue, kComma };

struct ReadState {
  Previous previous = Previous::kNothing;
  bool ended_by_slash = false;
  int32_t repeats_left = 0;  // later targets still served by a repeat
  Token repeated;            // kind Null for a repeated null value
};

Token scan_truth(InputChannel& in) {
  Token token{TokenKind::kTruth, in.position, in.position, false};
  while (token.end < in.record_end && !ends_value(*token.end)) ++token.end;
  in.position = token.end;
  return token;
}

Token scan_numeric(InputChannel& in) {
  const char* begin = in.position;
  const char* end = in.record_end;
  const char* p = begin;
  if (p < end && is_sign(*p)) ++p;
  if (p < end && is_word_start(*p)) {
    while (p < end && !ends_value(*p)) ++p;
    in.position = p;
    return {TokenKind::kWord, begin, p, false};
  }
  bool any_digit = false;
  bool digit_since_sign = true;
  bool after_sign = false;
  bool point = false;
  bool letter = false;
  for (p = begin; p < end && !ends_number(*p); ++p) {
    char c = *p;
    if (is_digit(c)) {
      any_digit = true;
      digit_since_sign = true;
    } else if (is_sign(c)) {
      if (after_sign) fail(in, kDiagSyntaxError);
      after_sign = true;
      digit_since_sign = false;
      continue;
    } else if (c == '.') {
      if (point) fail(in, kDiagSyntaxError);
      point = true;
    } else if (is_exponent_letter(c)) {
      if (letter || !any_digit) fail(in, kDiagSyntaxError);
      letter = true;
    } else {
      fail(in, kDiagSyntaxError);
    }
    after_sign = false;
  }
  if (!any_digit || !digit_since_sign) fail(in, kDiagSyntaxError);
  in.position = p;
  return {TokenKind::kNumeric, begin, p, point || letter};
}

// A value token at the current position, which is not blank and not a comma.
Token scan_value(InputChannel& in) {
  char c = *in.position;
  if (c == ')') fail(in, kDiagSyntaxError);
  // Quoted strings and parenthesised pairs: no target of this system takes one.
  if (c == '\'' || c == '"' || c == '(') fail(in, kDiagConversionError);
  if (is_truth_letter(c)) return scan_truth(in);
  if (c == '.' && in.position + 1 < in.record_end && is_truth_letter(in.position[1])) {
    ++in.position;
    return scan_truth(in);
  }
  return scan_numeric(in);
}

// A repeat count is a plain signed integer.
int32_t repeat_count(const InputChannel& in, const Token& token);

Token next_token(InputChannel& in, ReadState& state) {
  for (;;) {
    while (in.position < in.record_end && is_skipped_blank(*in.position)) ++in.position;
    if (in.position == in.record_end) {
      if (!next_record(in)) fail(in, kDiagEndOfFile);
      continue;
    }
    char c = *in.position;
    if (c == ',') {
      ++in.position;
      // After a value a comma separates; first in the read or after another
      // comma (on this record or at the end of an earlier one) it is a null value.
      bool separator = state.previous == Previous::kValue;
      state.previous = Previous::kComma;
      if (separator) continue;
      return {};
    }
    if (c == '/') return {TokenKind::kSlash};
    state.previous = Previous::kValue;
    Token token = scan_value(in);
    if (token.kind != TokenKind::kNumeric || in.position == in.record_end || *in.position != '*')
      return token;

    // r*c gives the constant c to r targets; r* followed by a blank, a comma
    // or the record end gives r null values.
    int32_t count = repeat_count(in, token);
    ++in.position;
    state.repeats_left = count > 1 ? count - 1 : 0;
    if (in.position == in.record_end || in.position[0] == ' ' || in.position[0] == '\t' ||
        in.position[0] == ',') {
      if (in.position != in.record_end) {
        if (*in.position == ',') state.previous = Previous::kComma;
        ++in.position;
      }
      state.repeated = {};
      return {};
    }
    if (*in.position == '/') {
      state.repeats_left = 0;
      return {TokenKind::kSlash};
    }
    Token constant = scan_value(in);
    if (constant.kind == TokenKind::kNumeric && in.position < in.record_end && *in.position == '*')
      fail(in, kDiagSyntaxError);
    state.repeated = constant;
    return constant;
  }
}

// ---------------------------------------------------------------------------
// Conversions

bool equals_ignoring_case(const char* begin, const char* end, const char* word) {
  size_t length = std::strlen(word);
  if (static_cast<size_t>(end - begin) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (upper(begin[i]) != word[i]) return false;
  return true;
}

// Parses an optionally signed run of decimal digits; false if anything else stands there.
bool parse_plain_integer(const char* begin, const char* end, int32_t& value) {
  const char* p = begin;
  bool negative = false;
  if (p < end && is_sign(*p)) negative = *p++ == '-';
  if (p == end) return false;
  int64_t magnitude = 0;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > int64_t{2147483648}) return false;
  }
  int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > std::numeric_limits<int32_t>::max()) return false;
  value = static_cast<int32_t>(signed_value);
  return true;
}

int32_t repeat_count(const InputChannel& in, const Token& token) {
  int32_t count = 0;
  if (token.real_form || !parse_plain_integer(token.begin, token.end, count))
    fail(in, kDiagConversionError);
  return count;
}

// The pieces of a decimal number: [sign] digits [. digits] [exponent].
struct DecimalParts {
  bool negative = false;
  const char* mantissa_begin = nullptr;
  const char* mantissa_end = nullptr;
  int64_t exponent = 0;  // saturated far beyond the double range
  bool standard = true;  // readable by from_chars as it stands
};

bool split_decimal(const char* begin, const char* end, DecimalParts& parts) {
  const char* p = begin;
  if (p < end && is_sign(*p)) {
    parts.negative = *p == '-';
    if (*p == '+') parts.standard = false;
    ++p;
  }
  parts.mantissa_begin = p;
  int digits = 0;
  for (; p < end && is_digit(*p); ++p) ++digits;
  if (p < end && *p == '.') {
    ++p;
    for (; p < end && is_digit(*p); ++p) ++digits;
  }
  parts.mantissa_end = p;
  if (digits == 0) return false;
  if (p == end) return true;
  if (is_exponent_letter(*p)) {
    if (*p != 'E' && *p != 'e') parts.standard = false;
    ++p;
  } else if (is_sign(*p)) {
    parts.standard = false;  // the letterless exponent: 1.5+3
  } else {
    return false;
  }
  bool negative_exponent = false;
  if (p < end && is_sign(*p)) negative_exponent = *p++ == '-';
  if (p == end) return false;
  int64_t exponent = 0;
  for (; p < end; ++p) {
    if (!is_digit(*p)) return false;
    if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
  }
  parts.exponent = negative_exponent ? -exponent : exponent;
  return true;
}

// Decimal exponent of the leading significant digit; nothing for a zero.
bool leading_exponent(const DecimalParts& parts, int64_t& exponent) {
  const char* point = parts.mantissa_begin;
  while (point < parts.mantissa_end && *point != '.') ++point;
  for (const char* p = parts.mantissa_begin; p < parts.mantissa_end; ++p) {
    if (*p == '.' || *p == '0') continue;
    exponent = (p < point ? point - p - 1 : -(p - point)) + parts.exponent;
    return true;
  }
  return false;
}

// Rewrites a number in a form from_chars reads: significant digits and an
// 'e' exponent. 800 digits and a sticky digit decide the rounding of any
// decimal exactly, since no double halfway point needs more than 767.
double convert_rewritten(const DecimalParts& parts) {
  constexpr int kKeptDigits = 800;
  char text[kKeptDigits + 32];
  int length = 0;
  if (parts.negative) text[length++] = '-';
  int kept = 0;
  bool sticky = false;
  int64_t scale = parts.exponent;  // the value is digits x 10^scale
  bool before_point = true;
  for (const char* p = parts.mantissa_begin; p < parts.mantissa_end; ++p) {
    if (*p == '.') {
      before_point = false;
      continue;
    }
    if (kept == 0 && *p == '0') {
      if (!before_point) --scale;
      continue;
    }
    if (kept < kKeptDigits) {
      text[length++] = *p;
      ++kept;
      if (!before_point) --scale;
    } else {
      if (*p != '0') sticky = true;
      if (before_point) ++scale;
    }
  }
  if (kept == 0) return parts.negative ? -0.0 : 0.0;
  if (sticky) {
    text[length++] = '1';
    --scale;
  }
  text[length++] = 'e';
  if (scale > 9999999) scale = 9999999;
  if (scale < -9999999) scale = -9999999;
  auto written = std::to_chars(text + length, text + sizeof text, scale);
  double value = 0.0;
  auto result = std::from_chars(text, written.ptr, value);
  if (result.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

// The double a numeric token stands for; false when it is no number or lies
// beyond the double range. A value too small for a double rounds to zero.
bool decimal_value(const char* begin, const char* end, double& value) {
  DecimalParts parts;
  if (!split_decimal(begin, end, parts)) return false;
  std::errc error;
  if (parts.standard) {
    auto result = std::from_chars(begin, end, value);
    error = result.ec;
    if (result.ptr != end) return false;
  } else {
    value = convert_rewritten(parts);
    error = std::isnan(value) ? std::errc::result_out_of_range : std::errc{};
  }
  if (error == std::errc{}) return true;
  if (error != std::errc::result_out_of_range) return false;
  int64_t exponent = 0;
  if (leading_exponent(parts, exponent) && exponent < 0) {
    value = parts.negative ? -0.0 : 0.0;
    return true;
  }
  return false;
}

double to_double(const InputChannel& in, const Token& token) {
  if (token.kind == TokenKind::kTruth) return upper(*token.begin) == 'T' ? -1.0 : 0.0;
  if (token.kind == TokenKind::kWord) {
    const char* p = token.begin;
    bool negative = false;
    if (is_sign(*p)) negative = *p++ == '-';
    if (equals_ignoring_case(p, token.end, "INF") ||
        equals_ignoring_case(p, token.end, "INFINITY")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(p, token.end, "NAN")) return std::numeric_limits<double>::quiet_NaN();
    fail(in, kDiagConversionError);
  }
  double value = 0.0;
  if (!decimal_value(token.begin, token.end, value)) fail(in, kDiagConversionError);
  return value;
}

int32_t to_integer(const InputChannel& in, const Token& token) {
  if (token.kind == TokenKind::kTruth) return upper(*token.begin) == 'T' ? -1 : 0;
  if (token.kind == TokenKind::kWord) fail(in, kDiagConversionError);
  if (!token.real_form) {
    int32_t value = 0;
    if (!parse_plain_integer(token.begin, token.end, value)) fail(in, kDiagConversionError);
    return value;
  }
  // Cut toward zero; a value beyond 32 bits is refused rather than wrapped.
  double value = to_double(in, token);
  if (!(value > -2147483649.0 && value < 2147483648.0)) fail(in, kDiagConversionError);
  return static_cast<int32_t>(value);
}

void assign(const InputChannel& in, const Token& token, const ReadTarget& target) {
  if (target.kind == TargetKind::kInteger) {
    *static_cast<int32_t*>(target.value) = to_integer(in, token);
  } else {
    *static_cast<double*>(target.value) = to_double(in, token);
  }
}

}  // namespace

InputChannel::~InputChannel() {
  if (is_open()) close_input(*this);
}

void open_input(InputChannel& in, std::string_view name) {
  if (in.is_open()) close_input(in);
  in.fd = open_channel(in.channel, name, O_RDONLY);
  in.buffer.assign(kReadBlock, '\0');
  in.data_begin = in.data_end = 0;
  in.at_end_of_file = false;
  in.record_begin = in.record_end = in.position = nullptr;
}

void close_input(InputChannel& in) {
  close_channel(in.channel);
  in.fd = -1;
}

void read(InputChannel& in, const ReadTarget* targets, size_t count) {
  // Every read starts on a record of its own; the rest of the last one is dropped.
  if (!next_record(in)) fail(in, kDiagEndOfFile);
  ReadState state;
  for (size_t i = 0; i < count; ++i) {
    if (state.ended_by_slash) break;
    if (state.repeats_left > 0) {
      --state.repeats_left;
      if (state.repeated.kind != TokenKind::kNull) assign(in, state.repeated, targets[i]);
      continue;
    }
    Token token = next_token(in, state);
    if (token.kind == TokenKind::kSlash) {
      state.ended_by_slash = true;
      continue;
    }
    if (token.kind != TokenKind::kNull) assign(in, token, targets[i]);
  }
}

}  // namespace pi0
