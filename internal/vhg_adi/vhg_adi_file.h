// ADIF files: a header and a sequence of records.
#ifndef TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_FILE_H_
#define TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_FILE_H_

#include <string_view>
#include <vector>

namespace tarnwick {

// The parts of an ADIF file's text, as views into it.
struct AdifFile {
  // Everything up to and including the end-of-header tag; empty when the text
  // has none before its first record.
  std::string_view header;
  // Each record from its first non-blank byte up to and including its
  // end-of-record tag, in file order.
  std::vector<std::string_view> records;
  // Text between the records that is not one, in file order: a damaged
  // record, from its start to the end of the line where one of its values
  // runs past the end of the text or stops short of a field boundary; or a
  // further header, up to and including its end-of-header tag.
  std::vector<std::string_view> unreadable;
  // What follows the last record: blanks, or text that is not a complete
  // record.
  std::string_view rest;
};

// Splits text with the tag reader that ParseADIRecord uses (AdiScanner), so an
// "<eor>" inside a value does not end a record. Tags are recognised whatever
// their case. A damaged record never hides the records after it: a value whose
// declared length does not end at a field boundary (a line cut short by a full
// disk, a hand edit) makes its record damaged up to the end of that line, and
// the next line is read afresh.
AdifFile SplitADIFile(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_FILE_H_
