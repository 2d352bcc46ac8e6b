// One QSO as the reader at the door made it: its fields, repaired and
// cleaned, as the ADIF line they make, the text log lines show it by, and
// where it came from. Everything after the door (the upload's payload, the
// unsent file's line, the log lines) is written from this value; nothing
// reads the record's text again. It keeps the line, not a field map, so that
// a queue of many thousands takes little more than their bytes.
#ifndef TARNWICK_INTERNAL_VHG_ADI_VHG_QSO_H_
#define TARNWICK_INTERNAL_VHG_ADI_VHG_QSO_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/vhg_adi/vhg_adi_parser.h"

namespace tarnwick {

class Qso {
 public:
  Qso() = default;
  // fields are a QSO's (IsQso); client names the reader that made it
  // ("WSJTX"), sender where it came from ("127.0.0.1:2237", or a file's
  // name for a record read back).
  Qso(const FieldMap& fields, std::string_view client, std::string_view sender);

  // The fields as one ADIF record ending in "<eor>", without a line end:
  // the upload's payload and the unsent file's line.
  const std::string& adif() const { return adif_; }
  // The QSO as a log line shows it (DescribeQso).
  const std::string& description() const { return description_; }
  const std::string& client() const { return client_; }
  const std::string& sender() const { return sender_; }
  // The memory it takes, its own size included.
  size_t Cost() const;

 private:
  std::string adif_;
  std::string description_;
  std::string client_;
  std::string sender_;
};

// The QSO in fields as a log line shows it: call, band, mode, date and time
// on, those present, separated by blanks ("ZZ0ZZ 20m FT8 2025-04-17
// 04:34:03").
std::string DescribeQso(const FieldMap& fields);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_ADI_VHG_QSO_H_
