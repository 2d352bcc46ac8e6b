#include "internal/vhg_adi/vhg_adi_file.h"

#include "internal/vhg_adi/vhg_adi_scan.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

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
  AdiScanner scanner(text);
  for (;;) {
    const AdiToken token = scanner.Next();
    if (token.kind == AdiToken::kEnd) break;
    if (token.kind == AdiToken::kMarker) {
      if (AsciiEqualNoCase(token.name, "eoh")) {
        // What stands before an end-of-header tag is a header, never part of
        // a record: the file's own at its start, or another one further on
        // (two files joined by hand), kept as it is.
        if (file.records.empty() && file.unreadable.empty()) {
          file.header = text.substr(0, token.end);
        } else {
          const size_t from = SkipBlanks(text, recordStart);
          file.unreadable.push_back(text.substr(from, token.end - from));
        }
        recordStart = token.end;
      } else if (AsciiEqualNoCase(token.name, "eor")) {
        const size_t from = SkipBlanks(text, recordStart);
        file.records.push_back(text.substr(from, token.end - from));
        recordStart = token.end;
      }
      continue;
    }
    if (token.kind == AdiToken::kField && token.at_boundary) continue;
    // A value that runs past the end or stops short of a field boundary: its
    // declared length is not to be trusted, since it may reach into the records
    // after it. The record is damaged up to the end of the line holding the
    // tag, and reading goes on with the next line.
    const size_t newline = text.find('\n', token.begin);
    if (newline == std::string_view::npos) break;  // the rest is damaged
    const size_t from = SkipBlanks(text, recordStart);
    file.unreadable.push_back(text.substr(from, newline + 1 - from));
    recordStart = newline + 1;
    scanner.Seek(recordStart);
  }
  file.rest = text.substr(recordStart);
  return file;
}

}  // namespace tarnwick
