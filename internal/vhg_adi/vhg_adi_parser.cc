#include "internal/vhg_adi/vhg_adi_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/vhg_adi/vhg_adi_scan.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {

namespace {

constexpr uint64_t kAllCharacters = std::numeric_limits<uint64_t>::max();
// The decimal digits of the largest length.
constexpr size_t kMaxLengthDigits = std::numeric_limits<uint64_t>::digits10 + 1;
// Room for "<", ":", the decimal length, ">" and " " around each field.
constexpr size_t kFieldOverhead = kMaxLengthDigits + 4;
constexpr std::string_view kEndOfRecord = "<eor>";
// A logged contact holds 15 to 20 fields; a field map is sized for this many
// when its first field arrives.
constexpr size_t kUsualFieldCount = 24;

struct Conversion {
  size_t read = 0;          // bytes of the text
  size_t written = 0;       // bytes of UTF-8
  uint64_t characters = 0;  // characters, each counted once
};

// Writes up to maxChars characters from the start of text to out as UTF-8:
// a valid sequence as it is, any other byte as the two-byte form of the
// Latin-1 character of its value. out must have room for twice text's size.
Conversion WriteAsUtf8(std::string_view text, uint64_t maxChars, char* out) {
  Conversion done;
  while (done.characters < maxChars && done.read < text.size()) {
    // A run of ASCII: one character per byte.
    const std::string_view rest = text.substr(done.read);
    const size_t room = std::min<uint64_t>(rest.size(), maxChars - done.characters);
    const size_t run = AsciiPrefix(rest.substr(0, room));
    std::memcpy(out + done.written, rest.data(), run);
    done.read += run;
    done.written += run;
    done.characters += run;
    if (run == room) break;

    const size_t length = Utf8SequenceLength(text, done.read);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text[done.read]);
      out[done.written] = static_cast<char>(0xC0 | (byte >> 6));
      out[done.written + 1] = static_cast<char>(0x80 | (byte & 0x3F));
      done.read += 1;
      done.written += 2;
    } else {
      std::memcpy(out + done.written, text.data() + done.read, length);
      done.read += length;
      done.written += length;
    }
    ++done.characters;
  }
  return done;
}

// Room in UTF-8 for text of this size: a stray byte becomes two.
constexpr size_t Utf8Room(size_t size) { return 2 * size; }

std::string ToUtf8(std::string_view text) {
  if (AsciiPrefix(text) == text.size()) return std::string(text);
  std::string out(Utf8Room(text.size()), '\0');
  out.resize(WriteAsUtf8(text, kAllCharacters, out.data()).written);
  return out;
}

// A field's value as UTF-8.
std::string ValueText(const AdiToken& token) {
  return token.ascii ? std::string(token.value) : ToUtf8(token.value);
}

uint64_t CountCharacters(std::string_view text) {
  size_t pos = AsciiPrefix(text);
  uint64_t count = pos;
  while (pos < text.size()) {
    const size_t length = Utf8SequenceLength(text, pos);
    pos += length == 0 ? 1 : length;
    ++count;
  }
  return count;
}

// Whether a and b are the same name. The names of one record mostly differ in
// their length or their last byte (rst_sent, rst_rcvd), so those go first.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a.back() == b.back() && a == b));
}

}  // namespace

void FieldMap::Set(std::string name, std::string value) {
  for (Item& item : items_) {
    if (SameName(item.first, name)) {
      item.second = std::move(value);
      return;
    }
  }
  // One allocation holds a whole record of the usual size.
  if (items_.empty()) items_.reserve(kUsualFieldCount);
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* FieldMap::Find(std::string_view name) const {
  for (const Item& item : items_) {
    if (SameName(item.first, name)) return &item.second;
  }
  return nullptr;
}

const std::string* FieldMap::FindNoCase(std::string_view name) const {
  for (const Item& item : items_) {
    if (AsciiEqualNoCase(item.first, name)) return &item.second;
  }
  return nullptr;
}

void FieldMap::Erase(std::string_view name) {
  std::erase_if(items_, [name](const Item& item) { return SameName(item.first, name); });
}

FieldMap ParseADIRecord(std::string_view adi) {
  FieldMap adi_fields;
  AdiScanner scanner(adi);
  for (AdiToken token = scanner.Next();
       token.kind == AdiToken::kField || token.kind == AdiToken::kMarker; token = scanner.Next()) {
    if (token.kind == AdiToken::kField) {
      adi_fields.Set(ToUtf8(token.name), ValueText(token));
    }
  }
  return adi_fields;
}

std::vector<FieldMap> ParseADIRecords(std::string_view adi) {
  std::vector<FieldMap> records;
  FieldMap fields;
  AdiScanner scanner(adi);
  for (AdiToken token = scanner.Next();
       token.kind == AdiToken::kField || token.kind == AdiToken::kMarker; token = scanner.Next()) {
    if (token.kind == AdiToken::kField) {
      fields.Set(ToUtf8(token.name), ValueText(token));
    } else if (AsciiEqualNoCase(token.name, "eor")) {
      if (!fields.empty()) records.push_back(std::move(fields));
      fields = FieldMap();
    } else if (AsciiEqualNoCase(token.name, "eoh")) {
      fields = FieldMap();  // a header describes the file, not a contact
    }
  }
  if (!fields.empty()) records.push_back(std::move(fields));
  return records;
}

std::string Encode_adi(const FieldMap& fields) {
  size_t room = kEndOfRecord.size();
  for (const auto& [name, value] : fields) {
    room += Utf8Room(name.size()) + Utf8Room(value.size()) + kFieldOverhead;
  }
  std::string adi(room, '\0');
  char* out = adi.data();
  for (const auto& [name, value] : fields) {
    *out++ = '<';
    out += WriteAsUtf8(name, kAllCharacters, out).written;
    *out++ = ':';
    out = std::to_chars(out, out + kMaxLengthDigits, CountCharacters(value)).ptr;
    *out++ = '>';
    out += WriteAsUtf8(value, kAllCharacters, out).written;
    *out++ = ' ';
  }
  out = std::copy(kEndOfRecord.begin(), kEndOfRecord.end(), out);
  adi.resize(out - adi.data());
  return adi;
}

bool IsQso(const FieldMap& fields) {
  for (const auto& [name, value] : fields) {
    if (AsciiEqualNoCase(name, "call") && value.find_first_not_of(" \t\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace tarnwick
