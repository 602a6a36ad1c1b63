// The model's rules as the generator evaluates them, over the table of cases
// tests/model_rules.tsv: for each case its rule's results, one line each,
// for the test that holds the Python rules to the same table
// (tests/scan/test_model_rules.py).
//
//   model_rules CASES     lines "rule<TAB>case<TAB>results" on standard output
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "xsec/integrals.h"
#include "xsec/model.h"
#include "xsec/run_card.h"

namespace {

// The shortest decimal that reads back as the same double, as Python's repr.
std::string shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string results(const std::string& rule, std::istringstream& inputs) {
  if (rule == "angle") {
    pi0::RunCard card;
    inputs >> card.IPROC >> card.ITARGET >> card.TETA;
    const pi0::AngleBin bin = pi0::choose_angle_bin(card);
    return std::to_string(bin.ITETA) + " " + shortest(bin.TETA_C) + " " + shortest(bin.DTETA);
  }
  if (rule == "energy") {
    double X = 0;
    inputs >> X;
    return std::to_string(pi0::energy_bin(X));
  }
  if (rule == "sigma") {
    double SIGMA = 0;
    double DTETA = 0;
    inputs >> SIGMA >> DTETA;
    return shortest(pi0::bin_cross_section(SIGMA, DTETA));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: model_rules CASES\n", stderr);
    return 2;
  }
  std::ifstream cases(argv[1]);
  if (!cases) {
    std::fprintf(stderr, "model_rules: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string line;
  while (std::getline(cases, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string rule;
    std::string name;
    std::string inputs;
    std::getline(fields, rule, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, inputs, '\t');
    std::istringstream values(inputs);
    const std::string found = results(rule, values);
    if (found.empty() || values.fail()) {
      std::fprintf(stderr, "model_rules: %s: not a case of a known rule\n", name.c_str());
      return 1;
    }
    std::printf("%s\t%s\t%s\n", rule.c_str(), name.c_str(), found.c_str());
  }
  return 0;
}
