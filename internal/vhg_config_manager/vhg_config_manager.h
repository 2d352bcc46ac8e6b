// The configuration file "tarnwick.ini" in the working directory, read afresh
// at every use. The API key is held in plain text in memory and sealed in the
// file (vhg_crypt.h). Used from the main thread only.
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vhg_config_manager/vhg_client_table.h"

namespace tarnwick {

inline constexpr char kConfigFileName[] = "tarnwick.ini";
// Reading stops at a line this long or longer (its carriage return counted,
// its line feed not): no setting is anywhere near it, and it bounds what a
// stray file can make the reader hold.
inline constexpr size_t kMaxConfigLine = 65536;
// Lines not understood are named up to this many each time the file is read
// for a run, and the rest counted; each is shown to this many bytes.
inline constexpr size_t kNamedIgnoredLines = 20;
inline constexpr size_t kShownIgnoredLine = 200;
// A save keeps the comments and other lines of a file up to this size; a
// larger one is written anew with the settings alone.
inline constexpr size_t kMaxKeptConfigFile = 1 << 20;

// A line of the file that was not understood, and so was ignored.
struct IgnoredConfigLine {
  size_t number = 0;  // counted from 1
  std::string text;   // at most kShownIgnoredLine bytes of it
};

struct vhg_config_manager {
  std::string Cloudlog_url;
  std::string Cloudlog_api_key;  // plain text
  std::string Station_profile_id;
  // Each client's settings, at its row's index in kClientRows.
  std::array<int64_t, kClientCount> ports{};  // 0: client not enabled
  // The multicast group its listener joins, for a client whose row has a
  // multicast key; empty: none, the port is bound for this program alone.
  std::array<std::string, kClientCount> multicast;
  // The sealed key text as it stood in the file when it could not be opened
  // (wrong cipher key, damaged). Written back unchanged while
  // Cloudlog_api_key is empty, so a stored key is never lost.
  std::string unopened_api_key;
  // The first kNamedIgnoredLines lines that were not understood, and how many
  // there were in all.
  std::vector<IgnoredConfigLine> ignored_lines;
  size_t ignored_line_count = 0;
  // For each client, the number of the last line of its port when that line
  // was not understood (0: none). With its port 0, the client is off for it.
  std::array<size_t, kClientCount> port_not_understood{};

  // The port of the client named client; 0 for a name no row has.
  int64_t PortOf(std::string_view client) const;
  // Sets it; does nothing for a name no row has.
  void SetPort(std::string_view client, int64_t port);
  // The multicast group of the client named client; "" for none.
  std::string MulticastOf(std::string_view client) const;
};

// How reading the configuration file went.
enum class ConfigFileState {
  kRead,        // read to its end, or to an overlong line
  kMissing,     // there is no such file
  kNotOpened,   // it is there but could not be opened (no permission)
  kReadFailed,  // opened, but reading it failed (it is a directory)
};

// Reads the file into *cd (which starts empty) as ReadConfigText does, and
// logs nothing. Any state but kRead sets *reason to the system's text
// ("Permission denied"); after kReadFailed *cd holds what was read before.
ConfigFileState ReadConfigFile(vhg_config_manager* cd, std::string* reason);

// Reads the file into *cd (which starts empty) as ReadConfigText does. A read
// error after opening (the name is a directory) ends reading quietly, as an
// overlong line does, and the result is still true. Returns false, with one
// log line naming the file and the reason, when the file cannot be opened.
bool GetConfig(vhg_config_manager* cd);

// The reader behind GetConfig, for text already in memory: *cd starts empty
// and takes the settings of text's lines (LF or CRLF; a UTF-8 byte-order mark
// before the first is skipped). A line is "key = value", with or without
// blanks (spaces and tabs) around "=", its key in any case of letters, its
// value without the blanks around it; a port's value may be followed by a
// blank and a comment that starts with ";" or "#". Blank lines and lines
// that start with ";" or "#" are comments. Any other line (an unknown key, no
// "=", a port that is no number from 0 to 65535) is ignored and noted in
// ignored_lines.
// The sealed API key is opened under CipherKeySetting(); a key that cannot
// be opened is logged (one line) and kept in unopened_api_key. Returns true
// when text was read to its end, false when reading stopped at a line of
// kMaxConfigLine bytes or more (settings read before it stay).
bool ReadConfigText(std::string_view text, vhg_config_manager* cd);

// One line for each line of the file that cd's reading did not understand,
// "tarnwick.ini line 4 not understood, ignored: <the line>", and one that
// counts those past kNamedIgnoredLines.
void LogIgnoredLines(const vhg_config_manager& cd);

// The clients that are off because their port's line was not understood,
// "WSJTX is off: its port in tarnwick.ini line 4 was not understood"; ""
// when none is.
std::string ClientsLeftOff(const vhg_config_manager& cd);

// Writes cd to the file (mode 0600) through a temporary file renamed over
// it, so the old file stays whole on any failure. Each setting is written as
// "Key =value" in the line that held it; comments and every other line of
// the old file stay where they were, and settings it lacked follow them.
// Returns false, with one log line, when the file could not be written.
bool SaveConfig(const vhg_config_manager& cd);

// The text SaveConfig writes: old (the file's text) with cd's settings, the
// API key sealed as sealedKey.
std::string MergedConfigText(std::string_view old, const vhg_config_manager& cd,
                             const std::string& sealedKey);

// An optional sign and decimal digits, nothing else, saturating at the 64-bit
// bounds; anything else gives 0.
int64_t ParsePort(std::string_view text);

// The port a dialogue answer names: decimal digits alone, 0 to 65535, with
// spaces and tabs around them allowed. Anything else (a sign, letters, a
// larger number) gives nullopt.
std::optional<int64_t> PortAnswer(std::string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CONFIG_MANAGER_H_
