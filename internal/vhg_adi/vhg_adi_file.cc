#include "internal/vhg_adi/vhg_adi_file.h"

#include <cstdint>

#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

bool IsTag(std::string_view tag, std::string_view name) {
  if (tag.size() != name.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = tag[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// The declared length, as the record parser reads it: digits after an
// optional "+"; a minus sign, a type indicator or anything else gives 0, and a
// number too large for 64 bits gives UINT64_MAX, which no text can hold.
uint64_t DeclaredLength(std::string_view text) {
  uint64_t length = 0;
  size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
  if (i == text.size()) return 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
  }
  return length;
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  return i;
}

}  // namespace

AdifFile SplitADIFile(std::string_view text) {
  AdifFile file;
  size_t recordStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    size_t close = text.find('>', i);
    if (close == std::string_view::npos) break;
    std::string_view tag = text.substr(i + 1, close - i - 1);
    // As the record parser reads it, a "<" before the ">" opens the tag and
    // the earlier one was text.
    if (size_t inner = tag.rfind('<'); inner != std::string_view::npos) {
      i += 1 + inner;
      continue;
    }
    size_t colon = tag.find(':');
    if (colon == std::string_view::npos) {
      if (IsTag(tag, "eoh") && file.records.empty()) {
        file.header = text.substr(0, close + 1);
        recordStart = close + 1;
      } else if (IsTag(tag, "eor")) {
        size_t from = SkipBlanks(text, recordStart);
        file.records.push_back(text.substr(from, close + 1 - from));
        recordStart = close + 1;
      }
      i = close + 1;
      continue;
    }
    uint64_t length = DeclaredLength(tag.substr(colon + 1));
    if (length == 0) {
      ++i;
      continue;
    }
    size_t end = SkipCharacters(text, close + 1, length);
    if (end == std::string_view::npos) break;  // the value runs past the end
    i = end;
  }
  file.rest = text.substr(recordStart);
  return file;
}

}  // namespace tarnwick
