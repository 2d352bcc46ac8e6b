// Fuzzes the configuration reader on text held in memory.
//
// Whatever the text, the record read from it must hold no line feed and no
// overlong value, never both an opened and an unopened key, and the reader
// must say it stopped exactly when some line reaches the length limit. The
// port parser is checked against a second, plain reading built on
// std::from_chars.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "internal/vhg_config_manager/vhg_config_manager.h"

namespace tarnwick {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
  }
}

bool EveryLineShorterThanTheLimit(std::string_view text) {
  for (;;) {
    size_t end = text.find('\n');
    if (text.substr(0, end).size() >= kMaxConfigLine) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

int64_t PlainPort(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  Check(ec == std::errc() && end == digits.data() + digits.size(), "from_chars");
  return value;
}

bool Clean(const std::string& value) {
  return value.find('\n') == std::string::npos && value.size() < kMaxConfigLine;
}

}  // namespace
}  // namespace tarnwick

// The activity log (a line for every key that cannot be opened) is of no
// interest here; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vhg_config_manager cd;
  bool whole = ReadConfigText(text, &cd);
  Check(whole == EveryLineShorterThanTheLimit(text), "stopped at the wrong place");
  Check(Clean(cd.Cloudlog_url) && Clean(cd.Station_profile_id) && Clean(cd.unopened_api_key),
        "a value holds a line feed or is overlong");
  Check(cd.Cloudlog_api_key.empty() || cd.unopened_api_key.empty(), "opened and unopened key");
  Check(cd.ignored_lines.size() <= kNamedIgnoredLines &&
            cd.ignored_lines.size() <= cd.ignored_line_count,
        "more ignored lines kept than the bound or the count");
  for (const IgnoredConfigLine& line : cd.ignored_lines) {
    Check(line.text.size() <= kShownIgnoredLine && line.text.find('\n') == std::string::npos,
          "an ignored line kept whole past its bound");
  }

  Check(ParsePort(text) == PlainPort(text), "ParsePort differs from the plain reading");
  return 0;
}
