// "Tarnwick-unsent.adi": every record that could not be delivered, kept as a
// valid ADIF file in the working directory for the user to import (or for a
// later resend).
//
// Thread contract: every function takes one process-wide lock, so listener
// threads may append while another thread reads or rewrites the file.
#ifndef TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
#define TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_

#include <string>

namespace tarnwick {

inline constexpr char kUnsentFileName[] = "Tarnwick-unsent.adi";

// Appends record as one line, writing the ADIF header first when the file is
// new, and flushes it. Logs "Saved unsent record to:" with the file name, or
// the failure's text. Returns true when the record is in the file.
bool SaveUnsent(const std::string& record);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_UNSENT_VHG_UNSENT_H_
