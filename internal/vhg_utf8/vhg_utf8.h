// UTF-8 sequences, shared by the ADIF scanner and the JSON writer. A
// character of ADIF text is one valid UTF-8 sequence, or one byte that is not
// part of valid UTF-8 (read as the Latin-1 character of the same value).
#ifndef TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_
#define TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_

#include <cstdint>
#include <string_view>

namespace tarnwick {

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when none
// starts there (an overlong form, a surrogate, a code point past U+10FFFF, a
// truncated sequence or a stray continuation byte).
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// The position after count characters from pos, or npos when the text ends
// first.
size_t SkipCharacters(std::string_view text, size_t pos, uint64_t count);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UTF8_VHG_UTF8_H_
