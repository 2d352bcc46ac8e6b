// UTF-8 sequences, shared by the ADIF scanner and the JSON writer, and the
// ASCII case folding that ADIF names, URL schemes and server answers share. A
// character of ADIF text is one valid UTF-8 sequence, or one byte that is not
// part of valid UTF-8 (read as the Latin-1 character of the same value).
// Every function here may be called from any thread.
#ifndef TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_
#define TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_

#include <cstdint>
#include <string_view>

namespace tarnwick {

// c with A-Z turned into a-z; every other byte, UTF-8 included, as it is.
// Names that protocols compare without regard to case are ASCII, so no
// locale takes part.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether a and b are the same name but for the case of ASCII letters (ADIF
// field names, for one).
inline bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Whether text holds word but for the case of ASCII letters.
inline bool AsciiContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (AsciiEqualNoCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when none
// starts there (an overlong form, a surrogate, a code point past U+10FFFF, a
// truncated sequence or a stray continuation byte). Inline: the ADIF scan and
// the JSON writer call it for every non-ASCII byte.
inline size_t Utf8SequenceLength(std::string_view text, size_t pos) {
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

// The position after count characters from pos, or npos when the text ends
// first.
size_t SkipCharacters(std::string_view text, size_t pos, uint64_t count);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_
