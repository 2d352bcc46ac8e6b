// Fuzzes the two readers of ADIF text that share one tag reader: the file
// splitter (the unsent file) and the datagram reader (records as they arrive).
//
// Each record the splitter finds reads alone as it reads within the whole
// text, and splits alone into itself. Where the splitter found nothing
// unreadable and every value ends at a field boundary, the records it finds
// (and the fields after the last) are the records the datagram reader finds,
// in order. Finally the datagram's records, each re-encoded and sent again as one
// datagram, read back as the same records: splitting loses no field.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vhg_adi/vhg_adi_file.h"
#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_adi/vhg_adi_scan.h"

namespace tarnwick {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_adi_split: %s\n", what);
    std::abort();
  }
}

// Whether no value of text stops short of a field boundary. The splitter
// sets such a record aside, while the datagram reader takes the value as it
// is declared.
bool AllValuesEndAtABoundary(std::string_view text) {
  AdiScanner scanner(text);
  for (AdiToken token = scanner.Next(); token.kind != AdiToken::kEnd; token = scanner.Next()) {
    if (token.kind == AdiToken::kField && !token.at_boundary) return false;
  }
  return true;
}

void FuzzOne(std::string_view input) {
  const AdifFile file = SplitADIFile(input);
  std::vector<FieldMap> split;
  for (std::string_view record : file.records) {
    const AdifFile alone = SplitADIFile(record);
    Check(alone.records.size() == 1 && alone.records[0] == record && alone.rest.empty() &&
              alone.unreadable.empty(),
          "a record does not split alone into itself");
    const std::vector<FieldMap> read = ParseADIRecords(record);
    Check(read.size() <= 1, "a record reads as more than one");
    const FieldMap fields = ParseADIRecord(record);
    Check(read.empty() ? fields.empty() : read[0] == fields, "the two readers of a record differ");
    if (!fields.empty()) split.push_back(fields);
  }
  const std::vector<FieldMap> records = ParseADIRecords(input);
  if (file.unreadable.empty() && AllValuesEndAtABoundary(input)) {
    const FieldMap tail = ParseADIRecord(file.rest);
    if (!tail.empty()) split.push_back(tail);
    Check(split == records, "the splitter and the datagram reader disagree");
  }

  std::string again;
  for (const FieldMap& record : records) {
    Check(!record.empty(), "a record without fields");
    again += Encode_adi(record);
  }
  Check(ParseADIRecords(again) == records, "re-encoded records read back differently");
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
