/*
 * Steps over text one ADIF character at a time, taking a byte that starts no valid sequence as one
 * character.
 */
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {

size_t SkipCharacters(std::string_view text, size_t pos, uint64_t count) {
  for (; count > 0; --count) {
    // Tested before each step, so a count that runs out exactly at the end returns text.size(),
    // not npos.
    if (pos >= text.size()) return std::string_view::npos;
    size_t length = Utf8SequenceLength(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return pos;
}

}  // namespace tarnwick
