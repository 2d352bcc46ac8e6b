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
  // What follows the last record: blanks, or text that is not a complete
  // record.
  std::string_view rest;
};

// Splits text the way ParseADIRecord reads it: values are taken by their
// length in characters, so an "<eor>" inside a value does not end a record.
// Tags are recognised whatever their case.
AdifFile SplitADIFile(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_FILE_H_
