#include "internal/vhg_adi/vhg_adi_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {

const std::vector<std::string> adiIgnoreList = {"parameters"};

namespace {

enum class Length { kPositive, kNone, kTooLarge };

// Reads the length text of a tag: an optional sign and digits, up to a second
// colon (the data-type indicator after it is not read). kNone for anything
// else and for a length of 0 or less; kTooLarge when the number does not fit
// in *length.
Length ReadLength(std::string_view text, uint64_t* length) {
  size_t k = 0;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    negative = text[k] == '-';
    ++k;
  }
  if (k == text.size() || text[k] == ':') return Length::kNone;
  uint64_t value = 0;
  bool overflow = false;
  for (; k < text.size() && text[k] != ':'; ++k) {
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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

// Where a value ending at pos ends: before the next tag (blanks, NUL padding
// included, and then "<"), at the end of the text (after blanks, if any), or
// elsewhere.
enum class Boundary { kNone, kEndOfText, kTag };

Boundary BoundaryAt(std::string_view text, size_t pos) {
  // Most values are followed by " <".
  if (pos + 1 < text.size() && text[pos] == ' ' && text[pos + 1] == '<') return Boundary::kTag;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos == text.size()) return Boundary::kEndOfText;
  return text[pos] == '<' ? Boundary::kTag : Boundary::kNone;
}

bool IsIgnored(std::string_view name) {
  // The names of one record are mostly shorter than the wrapper's.
  static const size_t shortest = [] {
    size_t size = std::numeric_limits<size_t>::max();
    for (const std::string& ignored : adiIgnoreList) size = std::min(size, ignored.size());
    return size;
  }();
  if (name.size() < shortest) return false;
  for (const std::string& ignored : adiIgnoreList) {
    if (AsciiEqualNoCase(name, ignored)) return true;
  }
  return false;
}

}  // namespace

size_t AsciiPrefix(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint32_t kHighBits32 = 0x80808080;
  const char* p = text.data();
  const size_t size = text.size();
  uint64_t word = 0;
  uint32_t half = 0;
  uint32_t lastHalf = 0;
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
      std::memcpy(&lastHalf, p + size - sizeof half, sizeof half);
      if (!((half | lastHalf) & kHighBits32)) return size;
    }
  }
  while (pos < size && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

namespace {

// The marks of a tag that opens at a "<": its ">", its first ":" and the last
// "<" before the ">", each npos where there is none.
struct TagMarks {
  size_t close = std::string_view::npos;
  size_t colon = std::string_view::npos;
  size_t inner = std::string_view::npos;
};

// One pass over the tag opening at adi[begin] finds all its marks.
TagMarks ScanTag(std::string_view adi, size_t begin) {
  TagMarks marks;
  for (size_t k = begin + 1; k < adi.size(); ++k) {
    if (adi[k] == '>') {
      marks.close = k;
      break;
    }
    if (adi[k] == ':' && marks.colon == std::string_view::npos) marks.colon = k;
    if (adi[k] == '<') marks.inner = k;
  }
  return marks;
}

// Where a value of length characters that starts at adi[start] ends (*end),
// and whether a tag or the end of the text follows there (*atBoundary).
// length fits in the text as bytes; ascii says the value's bytes are ASCII. False when no count of
// characters or bytes ends inside the text: the value is damaged.
bool FindValueEnd(std::string_view adi, size_t start, uint64_t length, bool ascii, size_t* end,
                  bool* atBoundary) {
  const size_t byteEnd = start + length;
  *end = byteEnd;
  *atBoundary = true;
  if (ascii) {
    *atBoundary = BoundaryAt(adi, byteEnd) != Boundary::kNone;
    return true;
  }
  // Characters first, then bytes, before the next tag; then the same at the
  // end of the text. The end of the text ranks last since a record cut from
  // a longer text ends there: a count that reaches it only by running over
  // the record's "<eor>" must not beat one that stops before that tag, or
  // the record would read differently alone.
  const size_t charEnd = SkipCharacters(adi, start, length);
  const Boundary chars =
      charEnd == std::string_view::npos ? Boundary::kNone : BoundaryAt(adi, charEnd);
  const Boundary bytes = BoundaryAt(adi, byteEnd);
  const bool takeChars =
      chars == Boundary::kTag || (bytes != Boundary::kTag && chars == Boundary::kEndOfText);
  if (takeChars) {
    *end = charEnd;
  } else if (bytes != Boundary::kNone) {
    *end = byteEnd;  // the sender counted bytes
  } else if (charEnd != std::string_view::npos) {
    *end = charEnd;
    *atBoundary = false;
  } else {
    return false;
  }
  return true;
}

// The field whose tag opens at begin, its value read by its length: kField,
// or kDamaged when the value runs past the end or its length does not fit.
AdiToken ReadField(std::string_view adi, size_t begin, const TagMarks& tag) {
  AdiToken token;
  token.kind = AdiToken::kField;
  token.begin = begin;
  token.end = tag.close + 1;
  token.name = adi.substr(begin + 1, tag.colon - begin - 1);
  uint64_t length = 0;
  switch (ReadLength(adi.substr(tag.colon + 1, tag.close - tag.colon - 1), &length)) {
    case Length::kNone:
      return token;
    case Length::kTooLarge:
      token.kind = AdiToken::kDamaged;
      return token;
    case Length::kPositive:
      break;
  }
  const size_t start = tag.close + 1;
  // length characters need at least length bytes.
  if (length > adi.size() - start) {
    token.kind = AdiToken::kDamaged;
    return token;
  }
  const bool ascii = AsciiPrefix(adi.substr(start, length)) == length;
  size_t end = 0;
  bool atBoundary = true;
  if (!FindValueEnd(adi, start, length, ascii, &end, &atBoundary)) {
    token.kind = AdiToken::kDamaged;
    return token;
  }
  token.value = adi.substr(start, end - start);
  token.end = end;
  token.at_boundary = atBoundary;
  token.ascii = ascii;
  return token;
}

}  // namespace

AdiToken AdiScanner::Next() {
  const std::string_view adi = text_;
  size_t i = pos_;
  while (i < adi.size()) {
    if (adi[i] != '<') {
      i = std::min(adi.find('<', i), adi.size());
      continue;
    }
    const size_t begin = i;
    const TagMarks tag = ScanTag(adi, begin);
    if (tag.close == std::string_view::npos) break;
    // A "<" that meets another "<" before its ">" opens no tag (it is free
    // text such as "a < b"); the tag, if any, opens at the last one.
    if (tag.inner != std::string_view::npos) {
      i = tag.inner;
      continue;
    }
    if (tag.colon == std::string_view::npos) {  // "<eor>", "<eoh>"
      AdiToken token;
      token.kind = AdiToken::kMarker;
      token.begin = begin;
      token.end = tag.close + 1;
      token.name = adi.substr(begin + 1, tag.close - begin - 1);
      pos_ = token.end;
      return token;
    }
    if (IsIgnored(adi.substr(begin + 1, tag.colon - begin - 1))) {
      i = tag.close + 1;  // the wrapper's value is read as tags
      continue;
    }
    AdiToken token = ReadField(adi, begin, tag);
    // Nothing more can be read after a damaged field.
    pos_ = token.kind == AdiToken::kDamaged ? adi.size() : token.end;
    return token;
  }
  pos_ = adi.size();
  AdiToken token;
  token.kind = AdiToken::kEnd;
  token.begin = token.end = adi.size();
  return token;
}

}  // namespace tarnwick
