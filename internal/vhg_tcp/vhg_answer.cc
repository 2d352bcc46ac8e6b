// Reading Cloudlog's answer to an upload: stored, a duplicate, or refused.
#include "internal/vhg_tcp/vhg_answer.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/vhg_json/vhg_json_reader.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

// The longest explanation a refusal carries into the log.
constexpr size_t kMaxVerdictMessage = 200;
// Only the end of a longer answer is searched for its JSON object, which
// keeps the search cheap whatever the server sends.
constexpr size_t kMaxExaminedAnswer = 1 << 20;

// The server's messages: "messages" as an array or a string, or "message".
std::vector<std::string> Messages(const std::vector<JsonMember>& object) {
  for (const char* name : {"messages", "message"}) {
    const JsonValue* value = Member(object, name);
    if (value == nullptr) continue;
    if (value->type == JsonValue::kStringArray) return value->strings;
    if (value->type == JsonValue::kString) return {value->text};
  }
  return {};
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && AsciiLower(text[i + j]) == AsciiLower(word[j])) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

bool IsTagStart(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return false;
  const char next = text[pos + 1];
  return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' ||
         next == '!' || next == '?';
}

// Text for a log line: HTML tags, comments, scripts and styles removed, a
// few entities decoded, runs of white space made one blank, trimmed.
std::string PlainText(std::string_view html) {
  constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  std::string text;
  size_t pos = 0;
  while (pos < html.size()) {
    if (html[pos] == '<' && IsTagStart(html, pos)) {
      std::string_view closing = ">";
      if (html.substr(pos, 4) == "<!--") closing = "-->";
      if (ContainsNoCase(html.substr(pos, 7), "<script")) closing = "</script>";
      if (ContainsNoCase(html.substr(pos, 6), "<style")) closing = "</style>";
      size_t end = pos + 1;
      while (end < html.size() && !ContainsNoCase(html.substr(end, closing.size()), closing)) {
        ++end;
      }
      pos = end + closing.size();
      text.push_back(' ');
      continue;
    }
    bool decoded = false;
    if (html[pos] == '&') {
      for (const auto& [entity, plain] : kEntities) {
        if (html.substr(pos, entity.size()) == entity) {
          text.append(plain);
          pos += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) text.push_back(html[pos++]);
  }
  std::string collapsed;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank) {
      collapsed.push_back(c);
    } else if (!collapsed.empty() && collapsed.back() != ' ') {
      collapsed.push_back(' ');
    }
  }
  if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// Cuts text to at most kMaxVerdictMessage bytes, not inside a UTF-8 sequence.
std::string Shortened(std::string text) {
  constexpr std::string_view kEllipsis = "...";
  if (text.size() <= kMaxVerdictMessage) return text;
  size_t cut = kMaxVerdictMessage - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text.append(kEllipsis);
}

std::string JoinedMessages(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& message : messages) {
    std::string plain = PlainText(message);
    if (plain.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += plain;
  }
  return joined;
}

// Why an answer was not taken as stored, for "HTTP <status>: <why>".
std::string RefusalReason(const std::optional<std::vector<JsonMember>>& object,
                          std::string_view body) {
  if (object) {
    std::string reason = PlainText(StringMember(*object, "reason"));
    if (!reason.empty()) return reason;
    std::string messages = JoinedMessages(Messages(*object));
    if (!messages.empty()) return messages;
    std::string described;
    const std::string status = PlainText(StringMember(*object, "status"));
    if (!status.empty()) described = "status " + status;
    for (const char* count : {"imported_count", "adif_count", "adif_errors"}) {
      if (auto value = CountMember(*object, count)) {
        if (!described.empty()) described += ", ";
        std::string number = std::to_string(*value);
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
        described += std::string(count) + " " + number;
      }
    }
    if (!described.empty()) return described;
  }
  std::string text = PlainText(body.substr(0, kMaxExaminedAnswer));
  return text.empty() ? "empty answer" : text;
}
}  // namespace

Verdict ClassifyAnswer(long status, const std::string& body, std::string_view secret) {
  const auto object = LastJsonObject(body);
  const bool success = status >= 200 && status <= 299;
  // Cloudlog and Wavelog put "status" into every answer of the API.
  const bool apiAnswer = object && Member(*object, "status") != nullptr;
  if (success && apiAnswer && StringMember(*object, "status") == "created") {
    const auto imported = CountMember(*object, "imported_count");
    const auto adifCount = CountMember(*object, "adif_count");
    const auto errors = CountMember(*object, "adif_errors");
    // A created answer that stored nothing is a refusal, not a silent loss.
    if ((!imported || *imported >= 1) && (!adifCount || *adifCount >= 1) &&
        (!errors || *errors == 0)) {
      return Verdict{Verdict::kCreated, ""};
    }
  }
  Verdict verdict;
  verdict.message = Shortened(
      Masked("HTTP " + std::to_string(status) + ": " + RefusalReason(object, body), secret));
  // Redirects are not followed; a missing page or a refused method means the
  // URL does not lead to the API; a 5xx is the server's own trouble, even
  // when its text says "Duplicate entry".
  const bool serverTrouble = (status >= 300 && status <= 399) || status == 404 || status == 405 ||
                             status >= 500 || status < 200;
  if (serverTrouble || !apiAnswer) {
    verdict.kind = Verdict::kServerTrouble;
    return verdict;
  }
  if (success || status == 400) {
    // Only the English word counts: uploads ask for English answers, and a
    // refusal kept by mistake is harmless, a record dropped by mistake is not.
    const std::vector<std::string> messages = Messages(*object);
    for (const std::string& message : messages) {
      if (ContainsNoCase(message, "duplicate")) {
        return Verdict{Verdict::kDuplicate, Shortened(Masked(JoinedMessages(messages), secret))};
      }
    }
  }
  const std::string reason = StringMember(*object, "reason");
  const bool aboutSettings =
      ContainsNoCase(reason, "api key") || ContainsNoCase(reason, "station id");
  verdict.kind = status == 401 && aboutSettings ? Verdict::kSettings : Verdict::kRecordRefused;
  return verdict;
}

std::string Masked(std::string text, std::string_view secret) {
  constexpr size_t kShortestMaskedKey = 8;
  if (secret.size() < kShortestMaskedKey) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace tarnwick
