#include "runtime/diagnostics.h"

#include <cstring>

namespace pi0 {
namespace {

const char* catalogue_template(int number) {
  switch (number) {
    case kDiagAccessDenied:
      return "permission to access file denied, unit %d, file %s";
    case kDiagEndOfFile:
      return "end-of-file during read, unit %d, file %s";
    case kDiagFileNotFound:
      return "file not found, unit %d, file %s";
    case kDiagOpenFailure:
      return "open failure, unit %d, file %s";
    case kDiagWriteError:
      return "error during write, unit %d, file %s";
    case kDiagFileInUse:
      return "file is in use by another run, unit %d, file %s";
    case kDiagReadError:
      return "error during read, unit %d, file %s";
    case kDiagSyntaxError:
      return "list-directed I/O syntax error, unit %d, file %s";
    case kDiagConversionError:
      return "input conversion error, unit %d, file %s";
    default:
      return "file failure, unit %d, file %s";
  }
}

}  // namespace

std::string file_diagnostic_text(int number, int channel, std::string_view path) {
  std::string out;
  for (const char* p = catalogue_template(number); *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(channel);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += path;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string index_text(std::string_view array, int subscript, int32_t value, int32_t lower,
                       int32_t upper) {
  const bool below = value < lower;
  std::string text = "fort: (";
  text += below ? "3" : "2";
  text += "): Subscript #" + std::to_string(subscript) + " of the array ";
  text += array;
  text += " has value " + std::to_string(value);
  if (below) {
    text += " which is less than the lower bound of " + std::to_string(lower);
  } else {
    text += " which is greater than the upper bound of " + std::to_string(upper);
  }
  return text + "\n";
}

std::string diagnostic_lines(int number, std::string_view message, int os_error) {
  std::string text;
  if (os_error != 0) {
    text += "forrtl: ";
    text += std::strerror(os_error);
    text += "\n";
  }
  text += "forrtl: severe (" + std::to_string(number) + "): ";
  text += message;
  text += "\n";
  return text;
}

}  // namespace pi0
