// Writes the facts that the Python tools share with the generator, as JSON:
// the model's constants, the selection pairs, the random streams, and the
// layout of the result files with every header record as the writer lays it
// out. python/pi0facts/facts.json is this program's output, kept in the
// tree so that the tools run without a build; the test Facts.FileIsCurrent
// fails when it differs from what this program writes now.
//
//   print_facts            the JSON on standard output
#include <charconv>
#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

#include "driver/options.h"
#include "generator/random.h"
#include "pi0hepmc/compression.h"
#include "pi0hepmc/limits.h"
#include "textio/event_record.h"
#include "textio/fields.h"
#include "textio/layout.h"
#include "textio/results.h"
#include "textio/writer.h"
#include "xsec/integrals.h"
#include "xsec/model.h"
#include "xsec/pairs.h"
#include "xsec/run_card.h"

#ifndef PI0GEN_VERSION
#error "PI0GEN_VERSION must name the version"
#endif

namespace {

using namespace pi0;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// The shortest decimal that reads back as the same double, in Python too.
std::string number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

template <std::integral T>
std::string number(T value) {
  return std::to_string(value);
}

class Json {
 public:
  void open(char bracket) {
    text_ += bracket;
    first_ = true;
    ++depth_;
  }
  void close(char bracket) {
    --depth_;
    newline();
    text_ += bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    item();
    text_ += quoted(name) + ": ";
  }
  void value(const std::string& text) {
    text_ += text;
    first_ = false;
  }
  void field(std::string_view name, const std::string& text) {
    key(name);
    value(text);
  }
  void element(const std::string& text) {
    item();
    value(text);
  }
  void element_open(char bracket) {
    item();
    open(bracket);
  }
  const std::string& text() const { return text_; }

 private:
  void item() {
    if (!first_) text_ += ',';
    newline();
    first_ = false;
  }
  void newline() {
    text_ += '\n';
    text_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  std::string text_;
  bool first_ = true;
  int depth_ = 0;
};

std::string_view field_kind(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInteger:
      return "integer";
    case FieldKind::kSingle:
      return "single";
    case FieldKind::kDouble:
      return "double";
  }
  return "";
}

std::string_view record_kind(HeaderRecord::Kind kind) {
  switch (kind) {
    case HeaderRecord::Kind::kTitle:
      return "title";
    case HeaderRecord::Kind::kSeparator:
      return "separator";
    case HeaderRecord::Kind::kTexts:
      return "text";
    case HeaderRecord::Kind::kLabelled:
      return "labelled";
  }
  return "";
}

void constants(Json& json) {
  json.key("constants");
  json.open('{');
  json.field("E_GAMMA", number(E_GAMMA));
  json.field("PI0_MASS", number(PI0_MASS));
  json.field("E_BIN", number(E_BIN));
  json.field("TWOPI", number(TWOPI));
  json.field("grid_slots", number(kGridSlots));
  json.field("grid_bins", number(kGridBins));
  json.field("filled_slots", number(kFilledSlots));
  json.field("slot_width", number(kSlotWidth));
  json.field("coarse_bin_width", number(kCoarseBinWidth));
  json.field("coarse_bins", number(kCoarseBins));
  json.field("slots_per_coarse_bin", number(kSlotsPerCoarseBin));
  json.field("nx_size", number(kNxSize));
  json.field("nevent_max", number(int32_t{2147483647}));
  json.close('}');
}

// The scans' job keys, and the limits of the programs that pi0scan runs.
void scans(Json& json) {
  json.key("job_key");
  json.open('{');
  json.field("process_shift", number(kJobKeyProcessShift));
  json.field("target_shift", number(kJobKeyTargetShift));
  json.close('}');
  json.key("limits");
  json.open('{');
  json.field("pi0gen_threads", number(kMostThreads));
  json.field("pi0hepmc_parts", number(pi0hepmc::kMostParts));
  json.close('}');
  // The suffixes that make pi0hepmc compress an event file, kept at the end
  // of the names of its parts.
  json.key("event_file_compressions");
  json.open('[');
  for (const auto& [compression, suffix] : pi0hepmc::kCompressionSuffixes)
    json.element(quoted(suffix));
  json.close(']');
}

// The pair's angle bins as the generator chooses them: each slot of the
// tables put through the run's own choice of its bin, the slots of a bin
// together.
void angle_bins(Json& json, const SelectionPair& pair) {
  json.key("angle_bin_table");
  json.open('[');
  double centre = -1;
  AngleBin bin;
  int32_t first_slot = 0;
  int32_t bins = 0;
  const auto close_bin = [&](int32_t last_slot) {
    json.element_open('{');
    json.field("number", number(bins));
    json.field("TETA_C", number(bin.TETA_C));
    json.field("DTETA", number(bin.DTETA));
    json.field("first_slot", number(first_slot));
    json.field("last_slot", number(last_slot));
    json.close('}');
  };
  for (int32_t slot = 1; slot <= kFilledSlots; ++slot) {
    RunCard card;
    card.IPROC = pair.IPROC;
    card.ITARGET = pair.ITARGET;
    card.TETA = (static_cast<double>(slot) - 0.5) * kSlotWidth;
    const AngleBin found = choose_angle_bin(card);
    if (found.TETA_C != centre) {
      if (bins > 0) close_bin(slot - 1);
      bin = found;
      centre = found.TETA_C;
      first_slot = slot;
      ++bins;
    }
  }
  close_bin(kFilledSlots);
  json.close(']');
}

void streams(Json& json) {
  json.key("streams");
  json.open('{');
  json.field("count", number(kStreamCount));
  json.field("draws", number(kStreamLength));
  json.field("draws_per_trial", number(kDrawsPerTrial));
  json.field("draws_per_accepted_event", number(kDrawsPerAcceptedEvent));
  json.close('}');
}

void records(Json& json) {
  json.key("records");
  json.open('{');
  json.field("line_width", number(kLineWidth));
  json.field("end", quoted("\r\n"));
  json.key("field_widths");
  json.open('{');
  for (FieldKind kind : {FieldKind::kInteger, FieldKind::kSingle, FieldKind::kDouble})
    json.field(field_kind(kind), number(field_width(kind)));
  json.close('}');
  json.field("event_record_bytes", number(kEventRecordLength));
  json.close('}');
}

void result_file(Json& json, const ResultFileLayout& layout) {
  json.element_open('{');
  json.field("name", quoted(layout.file_name));
  json.field("separator_width", number(layout.separator_width));
  json.key("header");
  json.open('[');
  for (const HeaderRecord& record : layout.header) {
    json.element_open('{');
    json.field("kind", quoted(record_kind(record.kind)));
    if (record.kind != HeaderRecord::Kind::kTitle)
      json.field("text", quoted(header_record_text(layout, record)));
    if (record.kind == HeaderRecord::Kind::kLabelled) {
      json.field("quantity", quoted(kHeaderQuantityNames[static_cast<size_t>(record.quantity)]));
    }
    json.close('}');
  }
  json.close(']');
  json.key("row");
  json.open('[');
  for (FieldKind kind : layout.row) json.element(quoted(field_kind(kind)));
  json.close(']');
  json.close('}');
}

void result_files(Json& json) {
  json.key("result_files");
  json.open('[');
  for (const ResultFileLayout* layout : kResultFiles) result_file(json, *layout);
  json.close(']');
  json.field("x_table_limit", number(kXTableLimit));
}

void nucleus(Json& json, const TargetNucleus& target) {
  json.key("nucleus");
  json.open('{');
  json.field("pdg_id", number(target.pdg_id));
  json.field("mass", number(target.mass));
  json.field("name", quoted(target.name));
  json.close('}');
}

void pairs(Json& json) {
  json.key("pairs");
  json.open('[');
  for (const SelectionPair& pair : kSelectionPairs) {
    json.element_open('{');
    json.field("IPROC", number(pair.IPROC));
    json.field("ITARGET", number(pair.ITARGET));
    json.field("process", quoted(pair.process));
    json.field("target", quoted(pair.target));
    json.field("process_text", quoted(pair.process_text));
    json.field("description", quoted(pair.description));
    json.field("title", quoted(pair.title));
    json.field("title_record",
               quoted(header_record_text(kEventsFile, kEventsFile.header[0], pair.title)));
    json.field("layout",
               quoted(pair.layout == TableLayout::kIncoherent ? "incoherent" : "omega-sum"));
    json.key("tables");
    json.open('[');
    for (size_t i = 0; i < pair.table_count; ++i) json.element(quoted(pair.tables[i]));
    json.close(']');
    json.field("table_records", number(pair.table_records()));
    if (pair.layout == TableLayout::kIncoherent) {
      json.field("scale", number(pair.scale));
      json.field("first_energy_bin", number(kIncoherentBinOffset + 1));
      json.field("energy_points", number(kIncoherentEnergyPoints));
    } else {
      json.field("first_energy_bin", number(1));
      json.field("energy_points", number(kGridBins));
    }
    json.field("fine_angle_grid", pair.fine_angle_grid ? "true" : "false");
    json.field("angle_bins", number(pair.angle_bins()));
    json.field("bin_width", number(pair.bin_width()));
    angle_bins(json, pair);
    nucleus(json, pair.nucleus);
    json.close('}');
  }
  json.close(']');
}

}  // namespace

int main() {
  Json json;
  json.open('{');
  json.field("generator_version", quoted(PI0GEN_VERSION));
  json.field("run_card", quoted(kRunCardName));
  constants(json);
  streams(json);
  scans(json);
  records(json);
  result_files(json);
  pairs(json);
  json.close('}');
  const std::string text = json.text() + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
