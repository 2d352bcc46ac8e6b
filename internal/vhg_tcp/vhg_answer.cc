// Reading Cloudlog's answer to an upload: stored, a duplicate, or refused.
#include "internal/vhg_tcp/vhg_answer.h"

#include <cmath>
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
      if (AsciiContainsNoCase(html.substr(pos, 7), "<script")) closing = "</script>";
      if (AsciiContainsNoCase(html.substr(pos, 6), "<style")) closing = "</style>";
      size_t end = pos + 1;
      while (end < html.size() && !AsciiContainsNoCase(html.substr(end, closing.size()), closing)) {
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

// The counts an answer may carry about the record it was sent.
constexpr const char* kCounts[] = {"imported_count", "adif_count", "adif_errors"};

size_t TimesNamed(const std::vector<JsonMember>& object, std::string_view name) {
  size_t times = 0;
  for (const JsonMember& member : object) times += member.name == name ? 1 : 0;
  return times;
}

// A count as the answer gives it: a whole number from 0, as a JSON number or
// as a string of digits. Anything else that is present (null, a list, an
// object, "nan", -1, 0.5, a count named twice) is no count.
struct Count {
  bool present = false;
  bool valid = false;
  double value = 0;
};

Count ReadCount(const std::vector<JsonMember>& object, std::string_view name) {
  constexpr size_t kMostDigits = 15;  // exact as a double
  Count count;
  const JsonValue* value = Member(object, name);
  if (value == nullptr) return count;
  count.present = true;
  if (TimesNamed(object, name) > 1) return count;
  if (value->type == JsonValue::kNumber) {
    count.value = value->number;
  } else if (value->type == JsonValue::kString && !value->text.empty() &&
             value->text.size() <= kMostDigits &&
             value->text.find_first_not_of("0123456789") == std::string::npos) {
    count.value = std::strtod(value->text.c_str(), nullptr);
  } else {
    return count;
  }
  count.valid = count.value >= 0 && count.value == std::floor(count.value);
  return count;
}

// Whether the answer is read as it stands: status named once, and every
// count that is present a count.
bool ReadableAnswer(const std::vector<JsonMember>& object) {
  if (TimesNamed(object, "status") > 1) return false;
  for (const char* name : kCounts) {
    const Count count = ReadCount(object, name);
    if (count.present && !count.valid) return false;
  }
  return true;
}

bool IsCallsignByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/';
}

// A message in the servers' own words for a record the logbook already
// holds: Cloudlog's ends in "Duplicate" ("Date/Time: ... Band: 20m
// Duplicate"), Wavelog's says "Duplicate for <callsign>".
bool SaysDuplicate(const std::string& message) {
  constexpr std::string_view kCloudlog = "Duplicate";
  constexpr std::string_view kWavelog = "Duplicate for ";
  const std::string plain = PlainText(message);
  const std::string_view text = plain;
  auto startsWord = [&text](size_t at) { return at == 0 || text[at - 1] == ' '; };
  if (text.size() >= kCloudlog.size() && text.ends_with(kCloudlog) &&
      startsWord(text.size() - kCloudlog.size())) {
    return true;
  }
  for (size_t at = text.find(kWavelog); at != std::string_view::npos;
       at = text.find(kWavelog, at + 1)) {
    size_t end = at + kWavelog.size();
    while (end < text.size() && IsCallsignByte(text[end])) ++end;
    const bool callsign = end > at + kWavelog.size();
    if (startsWord(at) && callsign && (end == text.size() || text[end] == ' ')) return true;
  }
  return false;
}

// Why an answer was not taken as stored, for "HTTP <status>: <why>".
std::string RefusalReason(const std::optional<std::vector<JsonMember>>& object,
                          std::string_view body) {
  if (object) {
    if (TimesNamed(*object, "status") > 1) return "the answer names its status twice";
    std::string reason = PlainText(StringMember(*object, "reason"));
    if (!reason.empty()) return reason;
    std::string messages = JoinedMessages(Messages(*object));
    if (!messages.empty()) return messages;
    std::string described;
    const std::string status = PlainText(StringMember(*object, "status"));
    if (!status.empty()) described = "status " + status;
    for (const char* name : kCounts) {
      const Count count = ReadCount(*object, name);
      if (!count.present) continue;
      if (!described.empty()) described += ", ";
      described += name;
      if (count.valid) {
        described += ' ';
        described += std::to_string(static_cast<long long>(count.value));
      } else {
        described += " that is no count";
      }
    }
    if (!described.empty()) return described;
  }
  std::string text = PlainText(body.substr(0, kMaxExaminedAnswer));
  if (std::string exception = PhpExceptionMessage(text); !exception.empty()) return exception;
  return text.empty() ? "empty answer" : text;
}
}  // namespace

Verdict ClassifyAnswer(long status, const std::string& body, std::string_view secret) {
  const auto object = LastJsonObject(body);
  const bool success = status >= 200 && status <= 299;
  // Cloudlog and Wavelog put "status" into every answer of the API.
  const bool apiAnswer = object && Member(*object, "status") != nullptr;
  // An answer that cannot be read one way only (a status or count named
  // twice, a count that is no count) is never taken as delivered: keeping
  // the record costs at most a harmless duplicate later.
  const bool readable = apiAnswer && ReadableAnswer(*object);
  const std::string answerStatus = apiAnswer ? StringMember(*object, "status") : "";
  const bool created = success && readable && answerStatus == "created";
  if (created) {
    const Count imported = ReadCount(*object, "imported_count");
    const Count adifCount = ReadCount(*object, "adif_count");
    const Count errors = ReadCount(*object, "adif_errors");
    // A created answer that stored nothing is a refusal, not a silent loss.
    if ((!imported.present || imported.value >= 1) &&
        (!adifCount.present || adifCount.value >= 1) && (!errors.present || errors.value == 0)) {
      return Verdict{Verdict::kCreated, ""};
    }
  }
  std::string reason = RefusalReason(object, body);
  // "status created" alone reads like success; it is not.
  if (success && answerStatus == "created" && TimesNamed(*object, "status") == 1) {
    reason = "Cloudlog stored nothing (" + reason + ")";
  }
  Verdict verdict;
  verdict.message =
      Shortened(Masked("HTTP " + std::to_string(status) + ": " + std::move(reason), secret));
  // Redirects are not followed; a missing page or a refused method means the
  // URL does not lead to the API; a 5xx is the server's own trouble, even
  // when its text says "Duplicate entry".
  const bool serverTrouble = (status >= 300 && status <= 399) || status == 404 || status == 405 ||
                             status >= 500 || status < 200;
  if (serverTrouble || !apiAnswer) {
    verdict.kind = Verdict::kServerTrouble;
    return verdict;
  }
  // A duplicate only in the servers' own form: a created answer with the
  // duplicate's message, or Wavelog's 400 "abort" with it, and no message
  // that says the record was skipped for another reason. Only the English
  // words count: uploads ask for English answers, and a refusal kept by
  // mistake is harmless, a record dropped by mistake is not.
  if (readable && (created || (status == 400 && answerStatus == "abort"))) {
    const std::vector<std::string> messages = Messages(*object);
    bool skipped = false;
    bool duplicate = false;
    for (const std::string& message : messages) {
      skipped = skipped || AsciiContainsNoCase(message, "SKIPPED");
      duplicate = duplicate || SaysDuplicate(message);
    }
    if (duplicate && !skipped) {
      return Verdict{Verdict::kDuplicate, Shortened(Masked(JoinedMessages(messages), secret))};
    }
  }
  const std::string why = StringMember(*object, "reason");
  const bool aboutSettings =
      AsciiContainsNoCase(why, "api key") || AsciiContainsNoCase(why, "station id");
  verdict.kind = status == 401 && aboutSettings ? Verdict::kSettings : Verdict::kRecordRefused;
  return verdict;
}

std::string PhpExceptionMessage(std::string_view text) {
  constexpr std::string_view kHeading = "An uncaught Exception was encountered";
  const size_t heading = text.find(kHeading);
  if (heading == std::string_view::npos) return "";
  text.remove_prefix(heading + kHeading.size());
  // The fields up to the next label, each as "Label: value ".
  auto field = [text](std::string_view label, std::string_view next) {
    const size_t at = text.find(label);
    if (at == std::string_view::npos) return std::string_view();
    std::string_view value = text.substr(at + label.size());
    value = value.substr(0, value.find(next));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value;
  };
  const std::string_view type = field("Type:", " Message:");
  const std::string_view message = field("Message:", " Filename:");
  if (message.empty()) return "";
  return type.empty() ? std::string(message) : std::string(type) + ": " + std::string(message);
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
