// The free-form reader, through real reads of real files: one table of
// cases that read, one of cases that stop the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "textio/reader.h"

namespace pi0test {
namespace {

// Targets that get no value keep these.
constexpr int32_t kUntouchedInteger = 7777;
constexpr double kUntouchedDouble = 7777.5;

std::string show(double value) {
  if (std::isnan(value)) return "nan";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Runs the reads of `plan` on channel 1 ("i" an integer target, "d" a double
// target, "|" between read statements) and shows every target afterwards.
std::string read_all(const std::string& plan) {
  static pi0::InputChannel in(1);
  pi0::open_input(in, "in.dat");
  std::string shown;
  size_t start = 0;
  while (start <= plan.size()) {
    size_t end = plan.find('|', start);
    if (end == std::string::npos) end = plan.size();
    std::string kinds = plan.substr(start, end - start);
    std::vector<int32_t> integers(kinds.size(), kUntouchedInteger);
    std::vector<double> doubles(kinds.size(), kUntouchedDouble);
    std::vector<pi0::ReadTarget> targets;
    for (size_t i = 0; i < kinds.size(); ++i)
      targets.push_back(kinds[i] == 'i' ? pi0::integer_target(integers[i])
                                        : pi0::double_target(doubles[i]));
    pi0::read(in, targets.data(), targets.size());
    if (!shown.empty()) shown += " | ";
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (i > 0) shown += ' ';
      shown += kinds[i] == 'i' ? std::to_string(integers[i]) : show(doubles[i]);
    }
    start = end + 1;
  }
  pi0::close_input(in);
  return shown;
}

using Reader = InWorkDir;

struct ReadCase {
  const char* rule;
  std::string text;
  const char* plan;
  const char* expected;
};

TEST_F(Reader, ValuesAsWritten) {
  const std::string long_blank_record = std::string(200000, ' ') + "7\n8\n";
  const ReadCase cases[] = {
      {"a read takes the first value and skips the rest of its record", "100 200\n300\n", "i|i",
       "100 | 300"},
      {"a value and a trailing comma", "5,\n", "i", "5"},
      {"values across an empty record", "1.0\n\n2.0 3.0\n4.0\n", "ddd|d", "1 2 3 | 4"},
      {"the rest of the last record is dropped", "1.0 2.0\n3.0 4.0\n5.0\n", "ddd|d", "1 2 3 | 5"},
      {"CR LF reads like LF", "1.0 2.0\r\n3.0\r\n", "dd|d", "1 2 | 3"},
      {"blanks and tabs", "\t 1\t\t2 \t\n", "ii", "1 2"},
      {"blank records are passed over", "\n  \n\t\n42\n", "i", "42"},
      {"a last line without a line feed", "1\n2", "i|i", "1 | 2"},
      {"a record longer than the read block", long_blank_record, "i|i", "7 | 8"},
      {"comma after comma is a null value", "1,,3\n", "iii", "1 7777 3"},
      {"blank between the commas too", "1, ,3\n", "iii", "1 7777 3"},
      {"a leading comma is a null value", ",5\n", "ii", "7777 5"},
      {"comma and blanks around values", "5 , 6\n", "ii", "5 6"},
      {"a comma starting a later record separates", "1\n,5\n", "ii", "1 5"},
      {"a record-ending comma then a leading comma is one null", "1,\n,5\n", "iii", "1 7777 5"},
      {"a record-ending comma then a value", "1,\n5\n", "ii", "1 5"},
      {"nulls among doubles", "1.0,2.0,,4.0\n", "dddd", "1 2 7777.5 4"},
      {"a slash ends the read", "1 /\n", "iii", "1 7777 7777"},
      {"a slash first", "/ 5\n6\n", "ii|i", "7777 7777 | 6"},
      {"a repeated constant", "3*2.5\n", "ddd", "2.5 2.5 2.5"},
      {"repeated nulls then a value", "2* 7\n", "iii", "7777 7777 7"},
      {"repeated nulls at the record end", "2*\n8\n", "iii", "7777 7777 8"},
      {"repeated nulls and a comma", "2*,5\n", "iii", "7777 7777 5"},
      {"a pending repeat is dropped with its read", "3*5\n7\n", "i|i", "5 | 7"},
      {"a repeat count of zero gives the current target only", "0*5 6\n", "ii", "5 6"},
      {"a negative repeat count likewise", "-2*5 6\n", "ii", "5 6"},
      {"a repeated constant converts per target", "2*2.5\n", "id", "2 2.5"},
      {"real form into integers is cut toward zero", "2.9 -0.5 15E-1 -2.7\n", "iiii", "2 0 1 -2"},
      {"signed integers and the 32-bit ends", "+7 -2147483648 2147483647 007\n", "iiii",
       "7 -2147483648 2147483647 7"},
      {"truth tokens", "T .false. t F\n", "iiid", "-1 0 -1 0"},
      {"truth token runs to its terminator", ".TRUE.,Fx\n", "dd", "-1 0"},
      {"integer form into a double", "12\n", "d", "12"},
      {"D and Q exponent letters", "1.5D2 1.5q-1 2e1\n", "ddd", "150 0.14999999999999999 20"},
      {"points on one side only", ".5 5. -.25\n", "ddd", "0.5 5 -0.25"},
      {"the letterless exponent", "1.5+3 2.5-1 1-2\n", "ddd", "1500 0.25 0.01"},
      {"a leading plus", "+1.5 +2\n", "dd", "1.5 2"},
      {"infinities and not-a-number", "INF -Infinity nan +inf\n", "dddd", "inf -inf nan inf"},
      {"too small to represent rounds to zero or a subnormal", "1E-999 4.9e-324 -1d-400\n", "ddd",
       "0 4.9406564584124654e-324 -0"},
      {"the largest double", "1.7976931348623157e308\n", "d", "1.7976931348623157e+308"},
      {"an exact halfway point rounds to even",
       "1.00000000000000011102230246251565404236316680908203125D0\n", "d", "1"},
      {"just above the halfway point rounds up",
       "1.00000000000000011102230246251565404236316680908203126D0\n", "d", "1.0000000000000002"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.rule);
    dir_.write("in.dat", c.text);
    EXPECT_EQ(read_all(c.plan), c.expected);
  }
}

struct FailureCase {
  const char* rule;
  std::string text;
  const char* plan;
  int diagnostic;
};

std::string diagnostic_line(int number) {
  const char* message = number == 24   ? "end-of-file during read"
                        : number == 59 ? "list-directed I/O syntax error"
                                       : "input conversion error";
  return "forrtl: severe \\(" + std::to_string(number) + "\\): " + message +
         ", unit 1, file /[^\n]*/in.dat\n";
}

TEST_F(Reader, MalformedInputStopsTheRun) {
  const FailureCase cases[] = {
      {"letters after a number", "1.5abc\n", "d", 59},
      {"a word that is no number", "abc\n", "i", 59},
      {"two signs in a row", "+-1\n", "i", 59},
      {"an exponent letter before any digit", "E5\n", "d", 59},
      {"a lone sign", "-\n", "d", 59},
      {"a lone point", ".\n", "d", 59},
      {"a second decimal point", "1.2.3\n", "d", 59},
      {"a second exponent letter", "1E5E6\n", "d", 59},
      {"no digit after the last sign", "1.5E+\n", "d", 59},
      {"an asterisk with no count", "*5\n", "i", 59},
      {"a closing parenthesis", ")\n", "i", 59},
      {"a word letter inside a number", "1N\n", "d", 59},
      {"a repeated constant that is itself a count", "2*3*4\n", "ii", 59},
      {"an integer above 32 bits", "2147483648\n", "i", 64},
      {"an integer below 32 bits", "-2147483649\n", "i", 64},
      {"a real beyond 32 bits into an integer", "3e9\n", "i", 64},
      {"a sign inside an integer", "1-2\n", "i", 64},
      {"a word into an integer", "INF\n", "i", 64},
      {"a quoted string into an integer", "'12'\n", "i", 64},
      {"a quoted string into a double", "\"1.0\"\n", "d", 64},
      {"characters left after the exponent", "1.5E3-2\n", "d", 64},
      {"an exponent letter without digits", "1.5E\n", "d", 64},
      {"beyond the double range", "1E999\n", "d", 64},
      {"a word that is not INF or NAN", "NONE\n", "d", 64},
      {"a repeat count in real form", "2.5*3\n", "i", 64},
      {"a parenthesised pair", "(1.0,2.0)\n", "d", 64},
      {"an empty file", "", "i", 24},
      {"a file that ends before the read starts", "1\n", "i|i", 24},
      {"a file that ends while a read looks for values", "1 2\n", "ddd", 24},
      {"only blank records", "\n \n", "i", 24},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.rule);
    dir_.write("in.dat", c.text);
    EXPECT_EXIT(read_all(c.plan), ::testing::ExitedWithCode(c.diagnostic),
                diagnostic_line(c.diagnostic));
  }
}

}  // namespace
}  // namespace pi0test
