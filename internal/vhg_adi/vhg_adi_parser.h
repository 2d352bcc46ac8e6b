// ADIF records: text to a field map and back.
//
// Lengths count characters: one valid UTF-8 sequence, or one byte that is
// not part of valid UTF-8, read as the Latin-1 character of the same value.
// Values are stored as UTF-8, so a Latin-1 byte becomes its two-byte form.
#ifndef TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_PARSER_H_
#define TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_PARSER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_scan.h"

namespace tarnwick {

// Field name to value, names in the case they arrived. Each name keeps the
// position where it first arrived; setting it again overwrites the value in
// place, so iteration follows the sender's order.
class FieldMap {
 public:
  using Item = std::pair<std::string, std::string>;

  void Set(std::string name, std::string value);
  // The value of name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The value of the first field named name in any ASCII case, or nullptr.
  const std::string* FindNoCase(std::string_view name) const;
  // Removes name if present.
  void Erase(std::string_view name);

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

  bool operator==(const FieldMap&) const = default;

 private:
  std::vector<Item> items_;
};

// Reads the fields of adi in one pass from the left, as AdiScanner finds
// them. Text outside tags (NUL padding included) and tags without ":" are
// skipped; a length that is not a positive number gives an empty value. A "<"
// with no ">" after it, or a value that runs past the end, ends the scan with
// the fields found so far.
FieldMap ParseADIRecord(std::string_view adi);

// The records of a datagram, in order, read as ParseADIRecord reads them:
// each "<eor>" ends one, and fields after the last "<eor>" make one more. The
// fields before an "<eoh>" are a header, not a record, and a record with no
// field is left out.
std::vector<FieldMap> ParseADIRecords(std::string_view adi);

// "<name:length>value " for each field in order, then "<eor>"; lengths in
// characters.
std::string Encode_adi(const FieldMap& fields);

// Whether fields are a QSO: a CALL field (in any case) whose value holds more
// than blanks. Cloudlog refuses any other record, and Wavelog stores nothing.
bool IsQso(const FieldMap& fields);
// The start of the line that shows a record that is no QSO, dropped instead of
// uploaded: the label, then " <where it came from>:", then the record.
inline constexpr std::string_view kNotQsoLabel = "Not uploaded, no CALL in this record from";

// Whether name is, exactly and case-sensitively, an entry of list.
bool contains(const std::vector<std::string>& list, std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_ADI_VHG_ADI_PARSER_H_
