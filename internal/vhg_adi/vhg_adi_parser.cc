#include "internal/vhg_adi/vhg_adi_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {

const std::vector<std::string> adiIgnoreList = {"parameters"};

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

// The number of bytes at the start of text below 0x80, found a word at a time.
size_t AsciiPrefix(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint32_t kHighBits32 = 0x80808080;
  const char* p = text.data();
  const size_t size = text.size();
  uint64_t word = 0;
  uint32_t half = 0;
  uint32_t last_half = 0;
  size_t pos = 0;
  for (; pos + sizeof word <= size; pos += sizeof word) {
    std::memcpy(&word, p + pos, sizeof word);
    if (word & kHighBits) break;
  }
  // Short texts and the tail after whole words are covered by one look at
  // their last eight (or four) bytes, overlapping what was seen.
  if (pos + sizeof word > size) {
    if (size >= sizeof word) {
      std::memcpy(&word, p + size - sizeof word, sizeof word);
      if (!(word & kHighBits)) return size;
    } else if (size >= sizeof half) {
      std::memcpy(&half, p, sizeof half);
      std::memcpy(&last_half, p + size - sizeof half, sizeof half);
      if (!((half | last_half) & kHighBits32)) return size;
    }
  }
  while (pos < size && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

struct Conversion {
  size_t read = 0;          // bytes of the text
  size_t written = 0;       // bytes of UTF-8
  uint64_t characters = 0;  // characters, each counted once
};

// Writes up to max_chars characters from the start of text to out as UTF-8:
// a valid sequence as it is, any other byte as the two-byte form of the
// Latin-1 character of its value. out must have room for twice text's size.
Conversion WriteAsUtf8(std::string_view text, uint64_t max_chars, char* out) {
  Conversion done;
  while (done.characters < max_chars && done.read < text.size()) {
    // A run of ASCII: one character per byte.
    const std::string_view rest = text.substr(done.read);
    const size_t room = std::min<uint64_t>(rest.size(), max_chars - done.characters);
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

enum class Length { kPositive, kNone, kTooLarge };

// Reads the length text of a tag: an optional sign and digits, nothing else.
// kNone for anything else (a data-type indicator, say) and for a length of 0
// or less; kTooLarge when the number does not fit in *length.
Length ReadLength(std::string_view text, uint64_t* length) {
  size_t k = 0;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    negative = text[k] == '-';
    ++k;
  }
  if (k == text.size()) return Length::kNone;
  uint64_t value = 0;
  bool overflow = false;
  for (; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return Length::kNone;
    const uint64_t digit = text[k] - '0';
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (negative || (value == 0 && !overflow)) return Length::kNone;
  if (overflow) return Length::kTooLarge;
  *length = value;
  return Length::kPositive;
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

void FieldMap::Erase(std::string_view name) {
  std::erase_if(items_, [name](const Item& item) { return SameName(item.first, name); });
}

FieldMap ParseADIRecord(std::string_view adi) {
  FieldMap adi_fields;
  size_t i = 0;
  while (i < adi.size()) {
    if (adi[i] != '<') {
      i = std::min(adi.find('<', i), adi.size());
      continue;
    }
    // One pass over the tag finds its ">", its first ":" and any later "<".
    const size_t beginkeyIdx = i;
    size_t endkeyIdx = std::string_view::npos;
    size_t colonIdx = std::string_view::npos;
    size_t innerOpenIdx = std::string_view::npos;
    for (size_t k = beginkeyIdx + 1; k < adi.size(); ++k) {
      if (adi[k] == '>') {
        endkeyIdx = k;
        break;
      }
      if (adi[k] == ':' && colonIdx == std::string_view::npos) colonIdx = k;
      if (adi[k] == '<') innerOpenIdx = k;
    }
    if (endkeyIdx == std::string_view::npos) break;
    // A "<" that meets another "<" before its ">" opens no tag (it is free
    // text such as "a < b"); the tag, if any, opens at the last one.
    if (innerOpenIdx != std::string_view::npos) {
      i = innerOpenIdx;
      continue;
    }
    if (colonIdx == std::string_view::npos) {  // "<eor>", "<eoh>"
      i = beginkeyIdx + 1;
      continue;
    }
    const std::string_view keyName = adi.substr(beginkeyIdx + 1, colonIdx - beginkeyIdx - 1);
    uint64_t keylen = 0;
    const Length length = ReadLength(adi.substr(colonIdx + 1, endkeyIdx - colonIdx - 1), &keylen);
    if (contains(adiIgnoreList, keyName)) {
      i = endkeyIdx + 1;  // the wrapper's value is read as fields
      continue;
    }
    if (length == Length::kTooLarge) break;
    if (length == Length::kNone) {
      adi_fields.Set(ToUtf8(keyName), "");
      i = beginkeyIdx + 1;
      continue;
    }
    // keylen characters need at least keylen bytes, and at most four each.
    const std::string_view rest = adi.substr(endkeyIdx + 1);
    if (keylen > rest.size()) break;  // the value runs past the end of the text
    std::string_view raw = rest.substr(0, keylen);
    std::string data;
    if (AsciiPrefix(raw) == raw.size()) {
      data = raw;
    } else {
      raw = rest.substr(0, keylen < rest.size() / 4 ? 4 * keylen : rest.size());
      data.resize(Utf8Room(raw.size()));
      const Conversion value = WriteAsUtf8(raw, keylen, data.data());
      if (value.characters < keylen) break;  // the value runs past the end of the text
      data.resize(value.written);
      raw = raw.substr(0, value.read);
    }
    adi_fields.Set(ToUtf8(keyName), std::move(data));
    i = endkeyIdx + 1 + raw.size();
  }
  return adi_fields;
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

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace tarnwick
