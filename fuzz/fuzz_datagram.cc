// Fuzzes the reading of a datagram as any client may send it: ADIF text,
// WSJT-X's binary messages and JS8Call's API JSON. The input is read as it
// is, and wrapped as the "value" of a LOG.QSO message with typed params.
//
// Every record that comes out is valid UTF-8, holds at least one field, and
// reads back as exactly itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_listeners/vhg_clients.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_datagram: %s\n", what);
    std::abort();
  }
}

bool IsUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void CheckRecords(const DatagramRecords& read) {
  for (const FieldMap& fields : read.records) {
    Check(!fields.empty(), "a record holds no field");
    const std::string record = Encode_adi(fields);
    Check(IsUtf8(record), "a record is not valid UTF-8");
    const auto again = ParseADIRecords(record);
    Check(again.size() == 1, "a record does not read back as one");
    Check(Encode_adi(again[0]) == record, "a record reads back differently");
  }
}

// text as the body of a JSON string, escaped where JSON requires it.
std::string JsonString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
      continue;
    }
    out += c;
  }
  return out;
}

void FuzzOne(std::string_view input) {
  CheckRecords(ReadDatagram(input));
  const std::string message = R"({"params":{"NAME":"J\u00fcrgen","COMMENTS":"73"},)"
                              R"("type":"LOG.QSO","value":")" +
                              JsonString(input) + "\"}";
  const DatagramRecords read = ReadDatagram(message);
  Check(read.known_message, "a LOG.QSO message is not known");
  CheckRecords(read);
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
