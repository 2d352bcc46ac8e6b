#include "internal/vhg_config_manager/vhg_config_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/vhg_config_manager/vhg_crypt.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

constexpr std::string_view kApiKey = "Cloudlog_api_key";
constexpr std::string_view kUrl = "Cloudlog_url";
constexpr std::string_view kProfile = "Station_profile_id";
// What S writes between a key and its value, as earlier versions read it.
constexpr std::string_view kAssign = " =";

constexpr size_t kReadChunkBytes = 4096;
constexpr int64_t kLargestPort = 65535;
// Editors on Windows may start a UTF-8 file with this byte-order mark.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// text without the blanks (spaces and tabs) at its ends.
std::string_view WithoutBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void OpenApiKey(std::string_view sealedText, vhg_config_manager* cd) {
  std::string sealed(sealedText);
  std::string plain;
  std::string err;
  if (decrypt(sealed, CipherKeySetting(), &plain, &err)) {
    cd->Cloudlog_api_key = std::move(plain);
    cd->unopened_api_key.clear();
    return;
  }
  vhg_logger::Get().Log(std::string("Cannot open the API key in ") + kConfigFileName + ":", err);
  cd->Cloudlog_api_key.clear();
  cd->unopened_api_key = std::move(sealed);
}

// Opens the file and hands its bytes to take (bool(std::string_view)), a
// chunk at a time, until the file ends or take returns false. *ended is
// true when the file was read to its end, take having taken all of it. Any
// state but kRead sets *reason to the system's text.
template <typename Take>
ConfigFileState ReadInChunks(const Take& take, bool* ended, std::string* reason) {
  *ended = false;
  int code = 0;
  // A FIFO in its place is named, not waited on.
  std::FILE* file = OpenRegularFile(kConfigFileName, /*forWriting=*/false, &code, reason);
  if (file == nullptr) {
    return code == ENOENT ? ConfigFileState::kMissing : ConfigFileState::kNotOpened;
  }
  char chunk[kReadChunkBytes];
  ConfigFileState state = ConfigFileState::kRead;
  for (;;) {
    errno = 0;
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    const int code = errno;
    if (!take(std::string_view(chunk, got))) break;
    if (got < sizeof chunk) {
      if (!std::ferror(file)) {
        *ended = true;
      } else {
        state = ConfigFileState::kReadFailed;
        *reason = std::strerror(code != 0 ? code : EIO);
      }
      break;
    }
  }
  std::fclose(file);
  return state;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A blank line, or one that starts with ";" or "#".
bool IsComment(std::string_view line) {
  const std::string_view text = WithoutBlanks(line);
  return text.empty() || text.front() == ';' || text.front() == '#';
}

// The key of a settings line: the text before its first "=", without
// blanks; without "=", its first word.
std::string_view KeyOf(std::string_view line) {
  const size_t assign = line.find('=');
  if (assign != std::string_view::npos) return WithoutBlanks(line.substr(0, assign));
  line = WithoutBlanks(line);
  return line.substr(0, line.find_first_of(" \t"));
}

// A port's value without a comment after it: a blank, then ";" or "#".
std::string_view WithoutComment(std::string_view value) {
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == ';' || value[i] == '#') && IsBlank(value[i - 1])) return value.substr(0, i);
  }
  return value;
}

// An optional sign and decimal digits: what ParsePort reads as a number.
bool IsNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

void NoteIgnored(size_t number, std::string_view line, vhg_config_manager* cd) {
  ++cd->ignored_line_count;
  if (cd->ignored_lines.size() == kNamedIgnoredLines) return;
  std::string_view shown = line.substr(0, kShownIgnoredLine);
  // Cut on a character's first byte, so the cut leaves no broken UTF-8.
  if (shown.size() < line.size()) {
    while (!shown.empty() && (static_cast<unsigned char>(line[shown.size()]) & 0xC0) == 0x80) {
      shown.remove_suffix(1);
    }
  }
  cd->ignored_lines.push_back({number, std::string(shown)});
}

// Applies line number (without its line end). A line that is no comment
// and sets nothing is noted as ignored; a hand-edited "wsjtx_port=2333 ;
// shack" means 2333.
void ApplyLine(std::string_view line, size_t number, vhg_config_manager* cd) {
  if (IsComment(line)) return;
  const std::string_view key = KeyOf(line);
  const size_t assign = line.find('=');
  const std::string_view value =
      assign == std::string_view::npos ? std::string_view() : line.substr(assign + 1);
  auto is = [&key](std::string_view name) { return AsciiEqualNoCase(key, name); };
  if (assign != std::string_view::npos) {
    if (is(kApiKey)) {
      // An empty value leaves the key as it was.
      if (!WithoutBlanks(value).empty()) OpenApiKey(WithoutBlanks(value), cd);
      return;
    }
    if (is(kUrl)) {
      cd->Cloudlog_url = WithoutBlanks(value);
      return;
    }
    if (is(kProfile)) {
      cd->Station_profile_id = WithoutBlanks(value);
      return;
    }
  }
  for (size_t i = 0; i < kClientCount; ++i) {
    const ClientRow& row = kClientRows[i];
    if (is(row.port_key)) {
      const std::string_view port = WithoutBlanks(WithoutComment(value));
      const int64_t parsed = ParsePort(port);
      // A port out of range is named as it was typed, not as a number.
      if (assign == std::string_view::npos || (!port.empty() && !IsNumber(port)) || parsed < 0 ||
          parsed > kLargestPort) {
        cd->port_not_understood[i] = number;
        break;
      }
      cd->ports[i] = parsed;
      cd->port_not_understood[i] = 0;
      return;
    }
    if (assign != std::string_view::npos && !row.multicast_key.empty() && is(row.multicast_key)) {
      cd->multicast[i] = WithoutBlanks(value);
      return;
    }
  }
  NoteIgnored(number, line, cd);
}

// Cuts the file's bytes into lines as they arrive, in pieces of any size,
// and applies each line. Holds at most one unfinished line, which is never
// allowed to reach kMaxConfigLine bytes.
class LineReader {
 public:
  explicit LineReader(vhg_config_manager* cd) : cd_(cd) {}

  // Takes the next bytes. Returns false once reading has stopped at an
  // overlong line; later bytes are then ignored.
  bool Feed(std::string_view bytes) {
    while (!stopped_) {
      size_t end = bytes.find('\n');
      std::string_view part = bytes.substr(0, end);
      if (pending_.size() + part.size() >= kMaxConfigLine) {
        stopped_ = true;
        break;
      }
      pending_.append(part);
      if (end == std::string_view::npos) break;
      bytes.remove_prefix(end + 1);
      std::string_view line = pending_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      Apply(line);
      pending_.clear();
    }
    return !stopped_;
  }

  // The end of the text: applies a last line that had no line feed (a
  // carriage return ending it is kept, as no line feed follows it).
  bool Finish() {
    if (stopped_) return false;
    if (!pending_.empty()) Apply(pending_);
    pending_.clear();
    return true;
  }

 private:
  // The first line loses a byte-order mark; the line is whole by then, so a
  // mark split across pieces is found too.
  void Apply(std::string_view line) {
    if (number_ == 0 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    ApplyLine(line, ++number_, cd_);
  }

  vhg_config_manager* cd_;
  std::string pending_;
  bool stopped_ = false;
  size_t number_ = 0;  // lines applied
};

// Each setting S writes, as its line: "Key =value". A multicast group is
// written only when set, so a file without one stays as it was.
std::vector<std::pair<std::string_view, std::string>> WrittenSettings(
    const vhg_config_manager& cd, const std::string& sealedKey) {
  std::vector<std::pair<std::string_view, std::string>> settings;
  auto add = [&settings](std::string_view key, std::string_view value) {
    settings.emplace_back(key, std::string(key) + std::string(kAssign) + std::string(value));
  };
  add(kApiKey, sealedKey);
  add(kUrl, cd.Cloudlog_url);
  add(kProfile, cd.Station_profile_id);
  for (size_t i = 0; i < kClientCount; ++i) {
    add(kClientRows[i].port_key, std::to_string(cd.ports[i]));
    if (!cd.multicast[i].empty()) add(kClientRows[i].multicast_key, cd.multicast[i]);
  }
  return settings;
}

// The file's text, up to kMaxKeptConfigFile bytes; "" when there is none,
// it cannot be read or it is larger.
std::string OldConfigText() {
  std::string text;
  bool ended = false;
  std::string reason;
  ReadInChunks(
      [&text](std::string_view bytes) {
        text.append(bytes);
        return text.size() <= kMaxKeptConfigFile;
      },
      &ended, &reason);
  return ended ? text : std::string();
}

}  // namespace

std::string MergedConfigText(std::string_view old, const vhg_config_manager& cd,
                             const std::string& sealedKey) {
  auto settings = WrittenSettings(cd, sealedKey);
  std::vector<bool> written(settings.size(), false);
  if (old.starts_with(kByteOrderMark)) old.remove_prefix(kByteOrderMark.size());
  std::string text;
  while (!old.empty()) {
    const size_t end = old.find('\n');
    std::string_view line = old.substr(0, end);
    old.remove_prefix(end == std::string_view::npos ? old.size() : end + 1);
    std::string_view bare = line;
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    size_t setting = settings.size();
    if (!IsComment(bare) && bare.find('=') != std::string_view::npos) {
      const std::string_view key = KeyOf(bare);
      for (size_t i = 0; i < settings.size(); ++i) {
        if (AsciiEqualNoCase(key, settings[i].first)) setting = i;
      }
    }
    if (setting == settings.size()) {
      text.append(line);
      text.push_back('\n');
    } else if (!written[setting]) {
      // A later line of the same key would hide the value written here.
      text.append(settings[setting].second);
      text.push_back('\n');
      written[setting] = true;
    }
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    if (written[i]) continue;
    text.append(settings[i].second);
    text.push_back('\n');
  }
  return text;
}

bool ReadConfigText(std::string_view text, vhg_config_manager* cd) {
  *cd = vhg_config_manager();
  LineReader reader(cd);
  return reader.Feed(text) && reader.Finish();
}

ConfigFileState ReadConfigFile(vhg_config_manager* cd, std::string* reason) {
  *cd = vhg_config_manager();
  LineReader reader(cd);
  bool ended = false;
  const ConfigFileState state = ReadInChunks(
      [&reader](std::string_view bytes) { return reader.Feed(bytes); }, &ended, reason);
  // A read error drops the unfinished line; only a true end applies it.
  if (ended) reader.Finish();
  return state;
}

bool GetConfig(vhg_config_manager* cd) {
  std::string reason;
  const ConfigFileState state = ReadConfigFile(cd, &reason);
  if (state == ConfigFileState::kMissing || state == ConfigFileState::kNotOpened) {
    vhg_logger::Get().Log(std::string("open ") + kConfigFileName + ": " + reason, "");
    return false;
  }
  return true;
}

bool SaveConfig(const vhg_config_manager& cd) {
  const std::string failure = std::string("Cannot save ") + kConfigFileName + ":";
  // The key is sealed even when the unopened text is what gets written, so a
  // cipher key setting that cannot seal refuses every save alike.
  std::string sealed;
  std::string err;
  if (!encrypt(cd.Cloudlog_api_key, CipherKeySetting(), &sealed, &err)) {
    vhg_logger::Get().Log(failure, "seal the API key: " + err);
    return false;
  }
  // A stored key that could not be opened survives a save that set no key.
  if (cd.Cloudlog_api_key.empty() && !cd.unopened_api_key.empty()) sealed = cd.unopened_api_key;
  if (!ReplaceFileContents(kConfigFileName, MergedConfigText(OldConfigText(), cd, sealed), &err)) {
    vhg_logger::Get().Log(failure, err);
    return false;
  }
  return true;
}

void LogIgnoredLines(const vhg_config_manager& cd) {
  vhg_logger& log = vhg_logger::Get();
  for (const IgnoredConfigLine& line : cd.ignored_lines) {
    log.Log(std::string(kConfigFileName) + " line " + std::to_string(line.number) +
                " not understood, ignored:",
            line.text);
  }
  if (cd.ignored_line_count > cd.ignored_lines.size()) {
    log.Log(std::string(kConfigFileName) + ": further lines not understood, ignored:",
            std::to_string(cd.ignored_line_count - cd.ignored_lines.size()));
  }
}

std::string ClientsLeftOff(const vhg_config_manager& cd) {
  std::string text;
  for (size_t i = 0; i < kClientCount; ++i) {
    if (cd.ports[i] != 0 || cd.port_not_understood[i] == 0) continue;
    text += (text.empty() ? "" : "; ") + std::string(kClientRows[i].name) +
            " is off: its port in " + kConfigFileName + " line " +
            std::to_string(cd.port_not_understood[i]) + " was not understood";
  }
  return text;
}

int64_t vhg_config_manager::PortOf(std::string_view client) const {
  const size_t i = ClientIndex(client);
  return i < kClientCount ? ports[i] : 0;
}

void vhg_config_manager::SetPort(std::string_view client, int64_t port) {
  const size_t i = ClientIndex(client);
  if (i < kClientCount) ports[i] = port;
}

std::string vhg_config_manager::MulticastOf(std::string_view client) const {
  const size_t i = ClientIndex(client);
  return i < kClientCount ? multicast[i] : std::string();
}

int64_t ParsePort(std::string_view text) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulated toward its sign, so the smallest value is reached exactly.
  int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (negative) {
      if (value < (kSmallest + digit) / 10) return kSmallest;
      value = value * 10 - digit;
    } else {
      if (value > (kLargest - digit) / 10) return kLargest;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::optional<int64_t> PortAnswer(std::string_view text) {
  text = WithoutBlanks(text);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kLargestPort) return std::nullopt;
  }
  return value;
}

}  // namespace tarnwick
