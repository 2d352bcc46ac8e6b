#include "internal/vhg_json/vhg_json.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr char kHexDigits[] = "0123456789abcdef";
// Quotation marks, colon and comma around one member, plus a few escapes.
constexpr size_t kMemberOverhead = 16;

// Whether byte is written into a JSON string as it is, with no look at the
// bytes around it.
bool IsPlainAscii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Whether any of the eight bytes of word is not plain ASCII: a control
// character, a quotation mark, a backslash or a byte of 0x80 or more.
bool AnyNotPlain(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  // Nonzero exactly when some byte of v is zero (as a test, not as a mask).
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const uint64_t belowSpace = (word - kOnes * 0x20) & ~word & kHighBits;
  return ((word & kHighBits) | belowSpace | hasZero(word ^ (kOnes * '"')) |
          hasZero(word ^ (kOnes * '\\'))) != 0;
}

// The end of the run of plain ASCII bytes that starts at pos.
size_t PlainRunEnd(std::string_view text, size_t pos) {
  for (uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word) {
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (AnyNotPlain(word)) break;
  }
  while (pos < text.size() && IsPlainAscii(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// The escape of an ASCII byte that is not plain (IsPlainAscii).
void AppendEscape(unsigned char byte, std::string* json) {
  json->push_back('\\');
  switch (byte) {
    case '"':
      json->push_back('"');
      break;
    case '\\':
      json->push_back('\\');
      break;
    case '\b':
      json->push_back('b');
      break;
    case '\f':
      json->push_back('f');
      break;
    case '\n':
      json->push_back('n');
      break;
    case '\r':
      json->push_back('r');
      break;
    case '\t':
      json->push_back('t');
      break;
    default:
      json->append("u00");
      json->push_back(kHexDigits[byte >> 4]);
      json->push_back(kHexDigits[byte & 0xF]);
  }
}

// Appends the character at text[pos], whose first byte is 0x80 or more, and
// returns its length: a valid UTF-8 sequence as it is, U+2028 and U+2029
// (E2 80 A8 and E2 80 A9, which end a line in JavaScript) escaped, and a
// byte that starts no valid sequence as U+FFFD.
size_t AppendNonAscii(std::string_view text, size_t pos, std::string* json) {
  const size_t length = Utf8SequenceLength(text, pos);
  if (length == 0) {
    json->append(kReplacementEscape);
    return 1;
  }
  const std::string_view sequence = text.substr(pos, length);
  if (sequence == "\xE2\x80\xA8") {
    json->append("\\u2028");
  } else if (sequence == "\xE2\x80\xA9") {
    json->append("\\u2029");
  } else {
    json->append(sequence);
  }
  return length;
}

void AppendString(std::string_view text, std::string* json) {
  json->push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t runEnd = PlainRunEnd(text, pos);
    json->append(text.data() + pos, runEnd - pos);
    pos = runEnd;
    if (pos == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      AppendEscape(byte, json);
      pos += 1;
    } else {
      pos += AppendNonAscii(text, pos, json);
    }
  }
  json->push_back('"');
}

}  // namespace

bool MapToJSONStringNoEscape(const Payload& data, std::string* json, std::string* /*err*/) {
  size_t estimate = 2;
  for (const auto& [name, value] : data) estimate += name.size() + value.size() + kMemberOverhead;
  json->clear();
  json->reserve(estimate);
  json->push_back('{');
  bool first = true;
  for (const auto& [name, value] : data) {
    if (!first) json->push_back(',');
    first = false;
    AppendString(name, json);
    json->push_back(':');
    AppendString(value, json);
  }
  json->push_back('}');
  return true;
}

}  // namespace tarnwick
