#include "textio/results.h"

#include <cstring>
#include <string_view>

#include "textio/event_record.h"

namespace pi0 {
namespace {

constexpr std::string_view kPercentSigns =
    "%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%";

static_assert(kPercentSigns.size() >= 65);

std::string_view separator(const ResultFileLayout& layout) {
  return kPercentSigns.substr(0, layout.separator_width);
}

// The items of a header record other than the title; `count` is set to
// their number (1 to 3).
void header_items(const ResultFileLayout& layout, const HeaderRecord& record,
                  const HeaderValues& values, OutputItem (&items)[3], size_t& count) {
  count = 0;
  switch (record.kind) {
    case HeaderRecord::Kind::kTitle:
      break;
    case HeaderRecord::Kind::kSeparator:
      items[count++] = text_item(separator(layout));
      break;
    case HeaderRecord::Kind::kTexts:
      for (size_t i = 0; i < record.text_count(); ++i) items[count++] = text_item(record.texts[i]);
      break;
    case HeaderRecord::Kind::kLabelled:
      items[count++] = text_item(record.texts[0]);
      items[count++] = double_item(values[record.quantity]);
      break;
  }
}

}  // namespace

double HeaderValues::operator[](HeaderQuantity quantity) const {
  switch (quantity) {
    case HeaderQuantity::kXMIN:
      return XMIN;
    case HeaderQuantity::kTETA_C:
      return TETA_C;
    case HeaderQuantity::kDTETA:
      return DTETA;
    case HeaderQuantity::kSIGMA:
      return SIGMA;
  }
  return 0.0;
}

Status write_run_titles(std::string_view title, OutputFile& d2sdtetadx, OutputFile& dsdteta,
                        OutputFile& events) {
  if (title.empty()) return {};
  for (OutputFile* file : {&d2sdtetadx, &dsdteta, &events}) {
    Status written = WRITE_RECORD(*file, {text_item(title)});
    if (!written) return written;
  }
  return {};
}

Status write_header(OutputFile& file, const ResultFileLayout& layout, const HeaderValues& values) {
  for (const HeaderRecord& record : layout.header) {
    if (record.kind == HeaderRecord::Kind::kTitle) continue;
    OutputItem items[3];
    size_t count = 0;
    header_items(layout, record, values, items, count);
    Status written = WRITE_RECORD(file, items, count);
    if (!written) return written;
  }
  return {};
}

Status write_event_records(OutputFile& events, const EventRecord* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const EventRecord& event = records[i];
    Expected<char*> record = events.begin_record();
    if (!record) return record.failure();
    format_event_record(*record, event.PX, event.PY, event.PZ, event.EPI0);
    events.commit_record(kEventRecordLength);
  }
  return {};
}

Status write_laid_out_event_records(OutputFile& events, const char* records, size_t count) {
  return events.write_whole_records(records, count * kEventRecordLength);
}

Status write_x_table_row(OutputFile& out, double centre, double value, int32_t count) {
  return WRITE_RECORD(out, {double_item(centre), double_item(value), integer_item(count)});
}

Status write_ds_table_row(OutputFile& out, double angle, double value) {
  return WRITE_RECORD(out, {double_item(angle), double_item(value)});
}

std::string header_record_text(const ResultFileLayout& layout, const HeaderRecord& record,
                               std::string_view title) {
  std::string text;
  if (record.kind == HeaderRecord::Kind::kTitle) {
    text = format_statement({text_item(title)});
  } else if (record.kind == HeaderRecord::Kind::kLabelled) {
    text = format_statement({text_item(record.texts[0])});
  } else {
    OutputItem items[3];
    size_t count = 0;
    header_items(layout, record, HeaderValues{}, items, count);
    text = format_statement(items, count);
  }
  text.resize(text.size() - 2);  // the CR LF
  return text;
}

}  // namespace pi0
