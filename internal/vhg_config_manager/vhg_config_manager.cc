#include "internal/vhg_config_manager/vhg_config_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "internal/vhg_config_manager/vhg_crypt.h"
#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_logger/vhg_logger.h"

namespace tarnwick {
namespace {

constexpr std::string_view kApiKeyPrefix = "Cloudlog_api_key =";
constexpr std::string_view kUrlPrefix = "Cloudlog_url =";
constexpr std::string_view kProfilePrefix = "Station_profile_id =";

constexpr size_t kReadChunkBytes = 4096;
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

// Applies one line (without its line end); a line that begins with none of
// the settings' prefixes is ignored. The value is taken without the blanks around
// it, as a hand-edited "WSJTX_port = 2333" means 2333.
void ApplyLine(std::string_view line, vhg_config_manager* cd) {
  auto takePrefix = [&line](std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    line = WithoutBlanks(line.substr(prefix.size()));
    return true;
  };
  if (takePrefix(kApiKeyPrefix)) {
    if (!line.empty()) OpenApiKey(line, cd);  // an empty value leaves the key as it was
  } else if (takePrefix(kUrlPrefix)) {
    cd->Cloudlog_url = line;
  } else if (takePrefix(kProfilePrefix)) {
    cd->Station_profile_id = line;
  } else {
    for (size_t i = 0; i < kClientCount; ++i) {
      const ClientRow& row = kClientRows[i];
      if (takePrefix(row.port_key)) {
        cd->ports[i] = ParsePort(line);
        return;
      }
      if (!row.multicast_key.empty() && takePrefix(row.multicast_key)) {
        cd->multicast[i] = line;
        return;
      }
    }
  }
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
    if (firstLine_ && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    firstLine_ = false;
    ApplyLine(line, cd_);
  }

  vhg_config_manager* cd_;
  std::string pending_;
  bool stopped_ = false;
  bool firstLine_ = true;
};

std::string ConfigText(const vhg_config_manager& cd, const std::string& sealedKey) {
  std::string text;
  auto line = [&text](std::string_view prefix, std::string_view value) {
    text.append(prefix);
    text.append(value);
    text.push_back('\n');
  };
  line(kApiKeyPrefix, sealedKey);
  line(kUrlPrefix, cd.Cloudlog_url);
  line(kProfilePrefix, cd.Station_profile_id);
  for (size_t i = 0; i < kClientCount; ++i) {
    line(kClientRows[i].port_key, std::to_string(cd.ports[i]));
    // Written only when set: a file without the setting stays as it was.
    if (!cd.multicast[i].empty()) line(kClientRows[i].multicast_key, cd.multicast[i]);
  }
  return text;
}

}  // namespace

bool ReadConfigText(std::string_view text, vhg_config_manager* cd) {
  *cd = vhg_config_manager();
  LineReader reader(cd);
  return reader.Feed(text) && reader.Finish();
}

ConfigFileState ReadConfigFile(vhg_config_manager* cd, std::string* reason) {
  *cd = vhg_config_manager();
  errno = 0;
  std::FILE* file = std::fopen(kConfigFileName, "rb");
  if (file == nullptr) {
    const int code = errno;
    *reason = std::strerror(code);
    return code == ENOENT ? ConfigFileState::kMissing : ConfigFileState::kNotOpened;
  }
  LineReader reader(cd);
  char chunk[kReadChunkBytes];
  ConfigFileState state = ConfigFileState::kRead;
  for (;;) {
    errno = 0;
    size_t got = std::fread(chunk, 1, sizeof chunk, file);
    const int code = errno;
    if (!reader.Feed(std::string_view(chunk, got))) break;
    if (got < sizeof chunk) {
      // A read error drops the unfinished line; only a true end applies it.
      if (!std::ferror(file)) {
        reader.Finish();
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
  if (!ReplaceFileContents(kConfigFileName, ConfigText(cd, sealed), &err)) {
    vhg_logger::Get().Log(failure, err);
    return false;
  }
  return true;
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
  constexpr int64_t kLargestPort = 65535;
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
