// The configuration file "tarnwick.ini" in the working directory, read afresh
// at every use. The API key is held in plain text in memory and sealed in the
// file (vhg_crypt.h). Used from the main thread only.
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr char kConfigFileName[] = "tarnwick.ini";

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

// Reads the file into *cd (which starts empty). Returns false, with one log
// line naming the file and the reason, when the file cannot be opened.
bool GetConfig(vhg_config_manager* cd);

// Writes cd to the file (mode 0600) through a temporary file renamed over
// it, so the old file stays whole on any failure. Returns false, with one log
// line, when the file could not be written.
bool SaveConfig(const vhg_config_manager& cd);

// An optional sign and decimal digits, nothing else, saturating at the 64-bit
// bounds; anything else gives 0.
int64_t ParsePort(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
