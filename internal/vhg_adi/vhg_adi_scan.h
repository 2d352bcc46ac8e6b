// The one reader of ADIF tags and their lengths, shared by the record parser
// and the file splitter, so that both always see the same fields. An
// AdiScanner belongs to the thread that made it; the free functions may be
// called from any thread.
//
// A tag is "<name:length>" (an optional data-type indicator may follow the
// length after a second colon: "<call:5:S>") or a marker such as "<eor>".
// VARAC's "<parameters:N>" wrapper (in any case) is not a field: its value is
// read as tags.
//
// A value's length counts characters: one valid UTF-8 sequence, or one byte
// that is not part of valid UTF-8. Some senders count UTF-8 bytes instead, so
// when the characters do not end at a field boundary (blanks and then "<", or
// the end of the text) but the bytes do, the bytes are taken. Where both end
// at a boundary, characters win, except that a count reaching only the end of
// the text loses to one that ends before a "<": so a record cut from a longer
// text (at its "<eor>") reads alone as it reads within that text.
#ifndef TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_SCAN_H_
#define TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One thing the scanner found.
struct AdiToken {
  enum Kind {
    kField,    // name and value
    kMarker,   // a tag without ":", such as "<eor>" or "<eoh>": name only
    kDamaged,  // a field whose value runs past the end of the text, or whose
               // length does not fit in 64 bits: the scan cannot go on past it
    kEnd,      // no further tag: the text ends, or a "<" has no ">" after it
  };
  Kind kind = kEnd;
  std::string_view name;   // as written, between "<" and ":" (or ">")
  std::string_view value;  // kField: the value's bytes; empty when the length
                           // is not a positive number
  size_t begin = 0;        // where the tag's "<" is
  size_t end = 0;          // just past the value (kField) or the ">" (others)
  // kField: the value ends at a field boundary. Every record a program writes
  // has this; a value that ends elsewhere was cut short or edited by hand.
  bool at_boundary = true;
  // kField: every byte of the value is below 0x80.
  bool ascii = true;
};

// Reads text's tags from the left, one per Next. Text outside tags is
// skipped, and a "<" that meets another "<" before its ">" opens no tag.
class AdiScanner {
 public:
  explicit AdiScanner(std::string_view text, size_t pos = 0) : text_(text), pos_(pos) {}

  // The next token. After kEnd or kDamaged every further call gives kEnd,
  // until Seek.
  AdiToken Next();
  // Goes on reading from pos.
  void Seek(size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  size_t pos_;
};

// Field names whose tags are skipped and whose values are scanned as ADIF
// text, compared without regard to case: VARAC's "parameters" wrapper.
extern const std::vector<std::string> adiIgnoreList;

// The number of bytes at the start of text below 0x80, found a word at a time.
size_t AsciiPrefix(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_SCAN_H_
