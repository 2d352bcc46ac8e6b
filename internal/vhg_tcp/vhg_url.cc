#include "internal/vhg_tcp/vhg_url.h"

#include <algorithm>
#include <utility>

#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

constexpr std::string_view kApiPath = "index.php/api/qso";
constexpr std::string_view kIndexPage = "index.php";
constexpr std::string_view kQsoEndpoint = "api/qso";
constexpr std::string_view kStationInfoPath = "api/station_info/";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True when text ends in "/" + name, or is name itself.
bool EndsWithSegment(std::string_view text, std::string_view name) {
  if (!EndsWith(text, name)) return false;
  return text.size() == name.size() || text[text.size() - name.size() - 1] == '/';
}

// url cut before its query or fragment: the part to join paths to, and the
// rest, which goes after the joined path.
std::pair<std::string_view, std::string_view> SplitAtQuery(std::string_view url) {
  const size_t cut = std::min(url.find('?'), url.find('#'));
  if (cut == std::string_view::npos) return {url, {}};
  return {url.substr(0, cut), url.substr(cut)};
}

// The base, its trailing slashes already taken off, as ".../index.php/".
std::string IndexPageBase(std::string_view trimmed) {
  std::string joined(trimmed);
  if (!EndsWithSegment(trimmed, kIndexPage)) {
    joined += '/';
    joined += kIndexPage;
  }
  joined += '/';
  return joined;
}

// The scheme at the start of url (letters, digits, "+", "-", "." before a
// ":"), or "" when it has none.
std::string_view SchemeOf(std::string_view url) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isSchemeByte = [&](char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (url.empty() || !isLetter(url[0])) return {};
  size_t i = 1;
  while (i < url.size() && isSchemeByte(url[i])) ++i;
  return i < url.size() && url[i] == ':' ? url.substr(0, i) : std::string_view();
}

bool HasBlankOrControl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsWebScheme(std::string_view scheme) {
  std::string name(scheme);
  for (char& c : name) c = AsciiLower(c);
  return name == "http" || name == "https";
}

}  // namespace

std::string ApiUrl(const std::string& cloudlogUrl) {
  const auto [base, rest] = SplitAtQuery(cloudlogUrl);
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (EndsWithSegment(trimmed, kApiPath)) return cloudlogUrl;
  std::string joined = IndexPageBase(trimmed);
  joined += kQsoEndpoint;
  return joined.append(rest);
}

std::string StationInfoUrl(const std::string& cloudlogUrl, const std::string& apiKey) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto [base, rest] = SplitAtQuery(cloudlogUrl);
  std::string_view trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // ".../index.php/api/qso" becomes ".../index.php".
  if (EndsWithSegment(trimmed, kApiPath)) {
    trimmed.remove_suffix(kApiPath.size() - kIndexPage.size());
  }
  std::string joined = IndexPageBase(trimmed);
  joined += kStationInfoPath;
  for (char c : apiKey) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      joined += c;
    } else {
      joined += '%';
      joined += kHex[byte >> 4];
      joined += kHex[byte & 0xf];
    }
  }
  return joined.append(rest);
}

bool CheckUrl(const std::string& url, HttpClient::Result* failure, std::string* err) {
  if (HasBlankOrControl(url)) {
    *err = "parse " + QuotedUrl(url) + ": invalid character in URL";
    *failure = HttpClient::Result::kBadRequest;
    return false;
  }
  if (url.find("://") == std::string::npos) {
    *err = kNoSchemeText;
    *failure = HttpClient::Result::kBadRequest;
    return false;
  }
  const std::string_view scheme = SchemeOf(url);
  if (!IsWebScheme(scheme)) {
    *err = "unsupported protocol scheme \"" + std::string(scheme) + "\"";
    *failure = HttpClient::Result::kTransportError;
    return false;
  }
  return true;
}

std::string UrlForLine(std::string_view url) {
  constexpr std::string_view kSchemeEnd = "://";
  const size_t schemeEnd = url.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) return std::string(url);
  const size_t authority = schemeEnd + kSchemeEnd.size();
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authority), url.size());
  // The host follows the last "@"; the password, the first ":" before it.
  const size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::string QuotedUrl(std::string_view url) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char c : UrlForLine(url)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xf];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace tarnwick
