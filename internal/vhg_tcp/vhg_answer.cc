// Reading Cloudlog's answer to an upload: stored, a duplicate, or refused.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {
namespace {

// The longest explanation a refusal carries into the log.
constexpr size_t kMaxVerdictMessage = 200;
// Only the end of a longer answer is searched for its JSON object, which
// keeps the search cheap whatever the server sends.
constexpr size_t kMaxExaminedAnswer = 1 << 20;
// Deeper nesting than this is not an answer of the QSO API.
constexpr int kMaxJsonDepth = 64;
// The search for the answer's object may read each byte this many times
// over; an answer that needs more (nothing a server writes) has none.
constexpr size_t kSearchBudgetPerByte = 8;

// One member value of an answer object, as far as the answer is read.
struct JsonValue {
  enum Type { kString, kNumber, kStringArray, kOther };
  Type type = kOther;
  std::string text;                  // kString
  double number = 0;                 // kNumber
  std::vector<std::string> strings;  // kStringArray: its string elements
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// A forgiving reader for the JSON object of an answer. Every read checks the
// end of the text first, so no input can make it read out of bounds.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads the object starting at pos ("{"). On success returns its members
  // and sets *end just past its "}".
  std::optional<std::vector<JsonMember>> ReadObject(size_t pos, size_t* end) {
    pos_ = pos;
    std::vector<JsonMember> members;
    if (!Consume('{')) return std::nullopt;
    SkipBlanks();
    if (!Consume('}')) {
      do {
        JsonMember member;
        SkipBlanks();
        if (!ReadString(&member.name)) return std::nullopt;
        SkipBlanks();
        if (!Consume(':')) return std::nullopt;
        SkipBlanks();
        if (!ReadMemberValue(&member.value)) return std::nullopt;
        members.push_back(std::move(member));
        SkipBlanks();
      } while (Consume(','));
      if (!Consume('}')) return std::nullopt;
    }
    *end = pos_;
    return members;
  }

  // Where the last read stopped.
  size_t position() const { return pos_; }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Peek(char c) const { return !AtEnd() && text_[pos_] == c; }
  bool Consume(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                        text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool ReadMemberValue(JsonValue* value) {
    if (Peek('"')) {
      value->type = JsonValue::kString;
      return ReadString(&value->text);
    }
    if (Peek('[')) return ReadArray(value);
    if (!AtEnd() && (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'))) {
      value->type = JsonValue::kNumber;
      return ReadNumber(&value->number);
    }
    return SkipValue(0);
  }

  // An array keeps its string elements; other elements are skipped.
  bool ReadArray(JsonValue* value) {
    value->type = JsonValue::kStringArray;
    Consume('[');
    SkipBlanks();
    if (Consume(']')) return true;
    do {
      SkipBlanks();
      if (Peek('"')) {
        std::string element;
        if (!ReadString(&element)) return false;
        value->strings.push_back(std::move(element));
      } else if (!SkipValue(1)) {
        return false;
      }
      SkipBlanks();
    } while (Consume(','));
    return Consume(']');
  }

  bool SkipValue(int depth) {
    if (depth > kMaxJsonDepth || AtEnd()) return false;
    std::string ignored;
    double number = 0;
    switch (text_[pos_]) {
      case '"':
        return ReadString(&ignored);
      case '{':
      case '[': {
        const char close = text_[pos_] == '{' ? '}' : ']';
        const bool isObject = close == '}';
        ++pos_;
        SkipBlanks();
        if (Consume(close)) return true;
        do {
          SkipBlanks();
          if (isObject) {
            if (!ReadString(&ignored)) return false;
            SkipBlanks();
            if (!Consume(':')) return false;
            SkipBlanks();
          }
          if (!SkipValue(depth + 1)) return false;
          SkipBlanks();
        } while (Consume(','));
        return Consume(close);
      }
      case 't':
        return ConsumeWord("true");
      case 'f':
        return ConsumeWord("false");
      case 'n':
        return ConsumeWord("null");
      default:
        return ReadNumber(&number);
    }
  }

  bool ConsumeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ReadNumber(double* number) {
    const size_t start = pos_;
    auto isNumberByte = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    while (!AtEnd() && isNumberByte(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    const std::string token(text_.substr(start, pos_ - start));
    char* parsedEnd = nullptr;
    *number = std::strtod(token.c_str(), &parsedEnd);
    return parsedEnd == token.c_str() + token.size();
  }

  bool ReadHex4(uint32_t* code) {
    if (text_.size() - pos_ < 4) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      *code = *code * 16 + digit;
    }
    return true;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Reads a JSON string, undoing its escapes. Bytes the standard would
  // refuse (raw control characters, invalid UTF-8) are kept as they are.
  bool ReadString(std::string* out) {
    constexpr uint32_t kReplacement = 0xFFFD;
    out->clear();
    if (!Consume('"')) return false;
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (AtEnd()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t code = 0;
          if (!ReadHex4(&code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (ReadHex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (code >= 0xD800 && code <= 0xDFFF) code = kReplacement;
          AppendUtf8(code, out);
          break;
        }
        default:  // \" \\ \/ and, forgivingly, anything else
          out->push_back(escaped);
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// The last JSON object in body that is not inside another one: whatever
// stands before it (PHP warnings as HTML) is skipped.
std::optional<std::vector<JsonMember>> LastJsonObject(std::string_view body) {
  if (body.size() > kMaxExaminedAnswer) body = body.substr(body.size() - kMaxExaminedAnswer);
  JsonReader reader(body);
  std::optional<std::vector<JsonMember>> last;
  size_t budget = kSearchBudgetPerByte * body.size();
  size_t pos = body.find('{');
  while (pos != std::string_view::npos) {
    size_t end = 0;
    auto object = reader.ReadObject(pos, &end);
    const size_t spent = reader.position() - pos + 1;
    if (spent > budget) return std::nullopt;
    budget -= spent;
    if (object) {
      last = std::move(object);
      pos = body.find('{', end);
    } else {
      pos = body.find('{', pos + 1);
    }
  }
  return last;
}

const JsonValue* Member(const std::vector<JsonMember>& object, std::string_view name) {
  for (const JsonMember& member : object) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

std::string StringMember(const std::vector<JsonMember>& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  return value != nullptr && value->type == JsonValue::kString ? value->text : "";
}

// A count such as imported_count, given as a number or as digits in a string.
std::optional<double> CountMember(const std::vector<JsonMember>& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->type == JsonValue::kNumber) return value->number;
  if (value->type == JsonValue::kString && !value->text.empty()) {
    char* end = nullptr;
    const double number = std::strtod(value->text.c_str(), &end);
    if (end == value->text.c_str() + value->text.size()) return number;
  }
  return std::nullopt;
}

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
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && lower(text[i + j]) == lower(word[j])) ++j;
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
    for (const char* count : {"imported_count", "adif_errors"}) {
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

Verdict ClassifyAnswer(long status, const std::string& body) {
  constexpr long kUnauthorizedStatus = 401;
  const auto object = LastJsonObject(body);
  const bool success = status >= 200 && status <= 299;
  if (success && object && StringMember(*object, "status") == "created") {
    const auto imported = CountMember(*object, "imported_count");
    const auto errors = CountMember(*object, "adif_errors");
    if ((imported && *imported >= 1) || (!imported && errors && *errors == 0) ||
        (!imported && !errors)) {
      return Verdict{Verdict::kCreated, ""};
    }
  }
  if (object) {
    const std::vector<std::string> messages = Messages(*object);
    for (const std::string& message : messages) {
      if (ContainsNoCase(message, "duplicate")) {
        return Verdict{Verdict::kDuplicate, Shortened(JoinedMessages(messages))};
      }
    }
  }
  Verdict verdict;
  verdict.kind = status == kUnauthorizedStatus ? Verdict::kUnauthorized : Verdict::kRefused;
  verdict.message =
      Shortened("HTTP " + std::to_string(status) + ": " + RefusalReason(object, body));
  return verdict;
}

}  // namespace tarnwick
