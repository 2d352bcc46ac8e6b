#include "internal/vhg_adi/vhg_adi_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace tarnwick {

const std::vector<std::string> adiIgnoreList = {"parameters"};

namespace {

constexpr uint64_t kAllCharacters = std::numeric_limits<uint64_t>::max();
// Room for "<", ":", the decimal length, ">" and " " around each field.
constexpr size_t kFieldOverhead = 24;
constexpr std::string_view kEndOfRecord = "<eor>";

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when none
// starts there (an overlong form, a surrogate, a code point past U+10FFFF, a
// truncated sequence or a stray continuation byte).
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t available = text.size() - pos;
  if (p[0] < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    if (p[0] == 0xE0) low = 0xA0;   // no overlong form
    if (p[0] == 0xED) high = 0x9F;  // no surrogate
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    if (p[0] == 0xF0) low = 0x90;   // no overlong form
    if (p[0] == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return length;
}

// Appends up to max_chars characters of text, from pos on, to *out as UTF-8:
// a valid sequence as it is, any other byte as the Latin-1 character of its
// value. Returns the position after the last character taken; *taken counts
// them.
size_t AppendAsUtf8(std::string_view text, size_t pos, uint64_t max_chars, std::string* out,
                    uint64_t* taken) {
  uint64_t count = 0;
  while (count < max_chars && pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // A run of ASCII: one character per byte.
      const size_t room = text.size() - pos;
      const size_t limit = max_chars - count < room ? pos + (max_chars - count) : text.size();
      size_t run_end = pos + 1;
      while (run_end < limit && static_cast<unsigned char>(text[run_end]) < 0x80) ++run_end;
      out->append(text.data() + pos, run_end - pos);
      count += run_end - pos;
      pos = run_end;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      out->push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out->push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      pos += 1;
    } else {
      out->append(text.data() + pos, length);
      pos += length;
    }
    ++count;
  }
  *taken = count;
  return pos;
}

std::string ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint64_t taken = 0;
  AppendAsUtf8(text, 0, kAllCharacters, &out, &taken);
  return out;
}

uint64_t CountCharacters(std::string_view text) {
  uint64_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    const size_t length = Utf8SequenceLength(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return count;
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
    if (item.first == name) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* FieldMap::Find(std::string_view name) const {
  for (const Item& item : items_) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

void FieldMap::Erase(std::string_view name) {
  std::erase_if(items_, [name](const Item& item) { return item.first == name; });
}

FieldMap ParseADIRecord(std::string_view adi) {
  FieldMap adi_fields;
  size_t i = 0;
  while (i < adi.size()) {
    if (adi[i] != '<') {
      i = std::min(adi.find('<', i), adi.size());
      continue;
    }
    const size_t beginkeyIdx = i;
    const size_t endkeyIdx = adi.find('>', beginkeyIdx + 1);
    if (endkeyIdx == std::string_view::npos) break;
    const std::string_view tag = adi.substr(beginkeyIdx + 1, endkeyIdx - beginkeyIdx - 1);
    // A "<" that meets another "<" before its ">" opens no tag (it is free
    // text such as "a < b"); the tag, if any, opens at the last one.
    const size_t innerOpen = tag.rfind('<');
    if (innerOpen != std::string_view::npos) {
      i = beginkeyIdx + 1 + innerOpen;
      continue;
    }
    const size_t colonIdx = tag.find(':');
    if (colonIdx == std::string_view::npos) {  // "<eor>", "<eoh>"
      i = beginkeyIdx + 1;
      continue;
    }
    const std::string_view keyName = tag.substr(0, colonIdx);
    uint64_t keylen = 0;
    const Length length = ReadLength(tag.substr(colonIdx + 1), &keylen);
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
    std::string data;
    uint64_t taken = 0;
    const size_t after = AppendAsUtf8(adi, endkeyIdx + 1, keylen, &data, &taken);
    if (taken < keylen) break;  // the value runs past the end of the text
    adi_fields.Set(ToUtf8(keyName), std::move(data));
    i = after;
  }
  return adi_fields;
}

std::string Encode_adi(const FieldMap& fields) {
  size_t estimate = kEndOfRecord.size();
  for (const auto& [name, value] : fields) estimate += name.size() + value.size() + kFieldOverhead;
  std::string adi;
  adi.reserve(estimate);
  uint64_t taken = 0;
  for (const auto& [name, value] : fields) {
    adi.push_back('<');
    AppendAsUtf8(name, 0, kAllCharacters, &adi, &taken);
    adi.push_back(':');
    char digits[std::numeric_limits<uint64_t>::digits10 + 1];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), CountCharacters(value));
    adi.append(digits, written.ptr);
    adi.push_back('>');
    AppendAsUtf8(value, 0, kAllCharacters, &adi, &taken);
    adi.push_back(' ');
  }
  adi.append(kEndOfRecord);
  return adi;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace tarnwick
