// Fuzzes the ADIF parser and encoder together with the JSON payload writer.
//
// The input is read as ADIF text: the record it gives must encode into text
// that is valid UTF-8 and parses back into the same record. The encoded record
// then goes into an upload payload, whose JSON must read back, through a real
// JSON parser, member by member. Finally the raw input goes into a payload as
// name and value: the JSON must be valid and read back as the input with each
// byte outside valid UTF-8 replaced by U+FFFD, as a deliberately plain decoder
// below reads it. No JSON may hold U+2028 or U+2029 unescaped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_json/vhg_json.h"

namespace tarnwick {
namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";         // U+FFFD
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_adi_json: %s\n", what);
    std::abort();
  }
}

// Decodes the code point at text[pos] by the general formula and checks its
// range afterwards; returns its length in bytes, or 0 when no valid sequence
// starts there.
size_t PlainSequenceLength(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    smallest = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < smallest || code > kLastCodePoint || surrogate) return 0;
  return length;
}

// text with each byte outside valid UTF-8 replaced by U+FFFD.
std::string Replaced(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = PlainSequenceLength(text, pos);
    if (length == 0) {
      out += kReplacement;
      pos += 1;
    } else {
      out += text.substr(pos, length);
      pos += length;
    }
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = PlainSequenceLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// The JSON of data, checked to be valid JSON, read back as (name, value)
// pairs in the order written.
std::vector<std::pair<std::string, std::string>> WriteAndReadBack(const Payload& data) {
  std::string json;
  std::string err;
  Check(MapToJSONStringNoEscape(data, &json, &err), "payload not written");
  Check(nlohmann::ordered_json::accept(json), "payload is not valid JSON");
  Check(json.find(kLineSeparator) == std::string::npos &&
            json.find(kParagraphSeparator) == std::string::npos,
        "U+2028 or U+2029 left unescaped");
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json);
  Check(parsed.is_object(), "payload is not an object");
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [name, value] : parsed.items()) {
    Check(value.is_string(), "member is not a string");
    members.emplace_back(name, value.get<std::string>());
  }
  return members;
}

void FuzzOne(std::string_view input) {
  const FieldMap fields = ParseADIRecord(input);
  const std::string adi = Encode_adi(fields);
  Check(IsUtf8(adi), "encoded record is not valid UTF-8");
  const FieldMap again = ParseADIRecord(adi);
  Check(again == fields, "encoded record parses into a different record");
  Check(Encode_adi(again) == adi, "record encodes differently the second time");

  const Payload upload = {
      {"key", "cl12345"}, {"station_profile_id", "1"}, {"type", "adif"}, {"string", adi}};
  const auto members = WriteAndReadBack(upload);
  Check(members.size() == upload.size(), "payload members lost");
  auto member = members.begin();
  for (const auto& [name, value] : upload) {  // ascending byte order
    Check(member->first == name, "payload member out of order");
    Check(member->second == value, "payload member reads back differently");
    ++member;
  }

  const auto raw = WriteAndReadBack({{std::string(input), std::string(input)}});
  Check(raw.size() == 1, "raw payload does not hold one member");
  const std::string want = Replaced(input);
  Check(raw[0].first == want && raw[0].second == want, "raw text reads back differently");
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
