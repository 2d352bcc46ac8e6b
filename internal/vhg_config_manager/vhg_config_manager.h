// The configuration file "tarnwick.ini" in the working directory, read afresh
// at every use. The API key is held in plain text in memory and sealed in the
// file (vhg_crypt.h). Used from the main thread only.
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr char kConfigFileName[] = "tarnwick.ini";
// Reading stops at a line this long or longer (its carriage return counted,
// its line feed not): no setting is anywhere near it, and it bounds what a
// stray file can make the reader hold.
inline constexpr size_t kMaxConfigLine = 65536;

struct vhg_config_manager {
  std::string Cloudlog_url;
  std::string Cloudlog_api_key;  // plain text
  std::string Station_profile_id;
  int64_t WSJTX_port = 0;  // 0: client not enabled
  int64_t VARAC_port = 0;
  int64_t JS8CALL_port = 0;
  // The sealed key text as it stood in the file when it could not be opened
  // (wrong cipher key, damaged). Written back unchanged while
  // Cloudlog_api_key is empty, so a stored key is never lost.
  std::string unopened_api_key;
};

// Reads the file into *cd (which starts empty) as ReadConfigText does. A read
// error after opening (the name is a directory) ends reading quietly, as an
// overlong line does, and the result is still true. Returns false, with one
// log line naming the file and the reason, when the file cannot be opened.
bool GetConfig(vhg_config_manager* cd);

// The reader behind GetConfig, for text already in memory: *cd starts empty
// and takes the settings of text's lines (LF or CRLF; a UTF-8 byte-order mark
// before the first is skipped), each value without the spaces and tabs
// around it, opening the sealed API key under
// CipherKeySetting(); a key that cannot be opened is logged (one line) and
// kept in unopened_api_key. Returns true when text was read to its end,
// false when reading stopped at a line of kMaxConfigLine bytes or more
// (settings read before it stay).
bool ReadConfigText(std::string_view text, vhg_config_manager* cd);

// Writes cd to the file (mode 0600) through a temporary file renamed over
// it, so the old file stays whole on any failure. Returns false, with one log
// line, when the file could not be written.
bool SaveConfig(const vhg_config_manager& cd);

// An optional sign and decimal digits, nothing else, saturating at the 64-bit
// bounds; anything else gives 0.
int64_t ParsePort(std::string_view text);

// The port a dialogue answer names: decimal digits alone, 0 to 65535, with
// spaces and tabs around them allowed. Anything else (a sign, letters, a
// larger number) gives nullopt.
std::optional<int64_t> PortAnswer(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
