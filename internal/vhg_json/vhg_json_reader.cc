/*
 * Finds JSON objects in text that may hold other words around them, and hands their members back
 * as a list in the order they were written. A reader moves one cursor forward over the text, and
 * each reading step either advances it past a token or returns false, which ends the whole
 * attempt. The search functions decide where attempts begin: at successive braces for the last
 * object, at successive brackets for the first array of objects, or only at the first nonblank
 * byte when the text must be a single object. The lookup functions at the end then pick members by
 * name and type from such a result.
 */
#include "internal/vhg_json/vhg_json_reader.h"

#include <cstdint>
#include <cstdlib>

namespace tarnwick {
namespace {

// Only the end of a longer text is searched for its JSON object, which
// keeps the search cheap whatever the sender sends.
constexpr size_t kMaxExaminedText = 1 << 20;
// Deeper nesting than this is not an object the program reads.
constexpr int kMaxJsonDepth = 64;
// Objects nested deeper than this below the outermost one are skipped, not
// read into members.
constexpr int kMaxReadObjectDepth = 1;
// The search for the last object may read each byte this many times over;
// a text that needs more (nothing a server writes) has none.
constexpr size_t kSearchBudgetPerByte = 8;

// A recursive descent reader over a view, so the text must outlive it. One reader serves many
// attempts, since both public reads set the cursor first. A failed read leaves the cursor where it
// gave up, and the searches charge their budget by that position.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Reads the object starting at pos ("{"). On success returns its members
  // and sets *end just past its "}".
  std::optional<std::vector<JsonMember>> ReadObject(size_t pos, size_t* end) {
    pos_ = pos;
    std::vector<JsonMember> members;
    if (!ReadMembers(0, &members)) return std::nullopt;
    *end = pos_;
    return members;
  }

  // Reads the array of objects starting at pos ("["). On success returns
  // its objects and sets *end just past its "]".
  std::optional<std::vector<std::vector<JsonMember>>> ReadObjectArray(size_t pos, size_t* end) {
    pos_ = pos;
    std::vector<std::vector<JsonMember>> objects;
    if (!Consume('[')) return std::nullopt;
    SkipBlanks();
    if (!Consume(']')) {
      do {
        SkipBlanks();
        size_t objectEnd = 0;
        // Starts at the cursor's own place and leaves it just past the object's "}", so the loop
        // goes on from there without objectEnd. An element that is no object fails the whole
        // array.
        auto object = ReadObject(pos_, &objectEnd);
        if (!object) return std::nullopt;
        objects.push_back(std::move(*object));
        SkipBlanks();
      } while (Consume(','));
      if (!Consume(']')) return std::nullopt;
    }
    *end = pos_;
    return objects;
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

  // Reads the object at pos_ ("{") into *members; depth is its nesting
  // below the outermost object.
  bool ReadMembers(int depth, std::vector<JsonMember>* members) {
    if (!Consume('{')) return false;
    SkipBlanks();
    // The empty object is settled here because the loop demands a name after each comma; {"a":1,}
    // therefore fails.
    if (Consume('}')) return true;
    do {
      JsonMember member;
      SkipBlanks();
      if (!ReadString(&member.name)) return false;
      SkipBlanks();
      if (!Consume(':')) return false;
      SkipBlanks();
      if (!ReadMemberValue(depth, &member.value)) return false;
      // A repeated name is stored again, not merged; Member later finds the first one.
      members->push_back(std::move(member));
      SkipBlanks();
    } while (Consume(','));
    return Consume('}');
  }

  // Decides by the first byte what is kept. With {"a":{"b":{"c":1}}}, "a" is read at depth 0 into
  // members, while the object under "b" is met at depth 1 and only skipped. Skipped values, true,
  // false and null among them, must still be well formed, and their member is recorded by name
  // with its value left as constructed.
  bool ReadMemberValue(int depth, JsonValue* value) {
    if (Peek('{') && depth < kMaxReadObjectDepth) {
      value->type = JsonValue::kObject;
      return ReadMembers(depth + 1, &value->members);
    }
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
    // Skipped elements leave no gap: ["x",1,"y"] yields the strings x and y, so an index in
    // strings need not be the index in the array.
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

  // Checks and passes over one value of any kind. The depth limit bounds the recursion, so a long
  // run of opening brackets fails the read instead of exhausting the stack.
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

  // Gathers the bytes a number may consist of, then requires strtod to use them all: 1.5e3 gives
  // 1500, while 1-2 is refused because strtod stops at the second sign. The token is copied
  // because strtod needs a terminating zero, which a view does not promise.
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

  // Reads four hex digits in either case. On a wrong digit the cursor has already moved, so a
  // caller that wants to go on must restore it.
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

  // Encodes a code point in one to four bytes; 0x20AC becomes E2 82 AC. Surrogates must be
  // replaced beforehand, as ReadString does.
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
    // The text ended before the closing quotation mark.
    return false;
  }

  std::string_view text_;
  // Never beyond text_.size(), which the subtraction in ReadHex4 and the substr calls rely on.
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<JsonMember>> LastJsonObject(std::string_view text) {
  if (text.size() > kMaxExaminedText) text = text.substr(text.size() - kMaxExaminedText);
  JsonReader reader(text);
  std::optional<std::vector<JsonMember>> last;
  // Failed attempts may each run to the end of the text, so many open braces would cost quadratic
  // time. For 1000 bytes the attempts may read 8000 together; past that even an object already
  // found is given up.
  size_t budget = kSearchBudgetPerByte * text.size();
  size_t pos = text.find('{');
  while (pos != std::string_view::npos) {
    size_t end = 0;
    auto object = reader.ReadObject(pos, &end);
    const size_t spent = reader.position() - pos + 1;
    if (spent > budget) return std::nullopt;
    budget -= spent;
    if (object) {
      last = std::move(object);
      // Continues behind the object, so objects nested in it do not replace it as the last one.
      pos = text.find('{', end);
    } else {
      // A failed brace may be plain prose with a real object after or inside it, so the search
      // moves on by one byte only.
      pos = text.find('{', pos + 1);
    }
  }
  return last;
}

std::optional<std::vector<std::vector<JsonMember>>> FirstJsonObjectArray(std::string_view text) {
  // Keeps the beginning, unlike LastJsonObject, because the first array is wanted.
  if (text.size() > kMaxExaminedText) text = text.substr(0, kMaxExaminedText);
  JsonReader reader(text);
  size_t budget = kSearchBudgetPerByte * text.size();
  for (size_t pos = text.find('['); pos != std::string_view::npos; pos = text.find('[', pos + 1)) {
    size_t end = 0;
    auto objects = reader.ReadObjectArray(pos, &end);
    const size_t spent = reader.position() - pos + 1;
    if (spent > budget) return std::nullopt;
    budget -= spent;
    // An empty array counts as found and gives an empty list, which differs from no result.
    if (objects) return objects;
  }
  return std::nullopt;
}

// Makes a single attempt, so it needs no budget, and sets no limit on the text's size. Anything
// but blanks before or after the object refuses the whole text.
std::optional<std::vector<JsonMember>> WholeJsonObject(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) ++begin;
  if (begin == text.size() || text[begin] != '{') return std::nullopt;
  JsonReader reader(text);
  size_t end = 0;
  auto object = reader.ReadObject(begin, &end);
  if (!object) return std::nullopt;
  while (end < text.size() && isBlank(text[end])) ++end;
  if (end != text.size()) return std::nullopt;
  return object;
}

// The pointer leads into object and holds only while that list lives unchanged.
const JsonValue* Member(const std::vector<JsonMember>& object, std::string_view name) {
  for (const JsonMember& member : object) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// A missing member, one of another type and an empty string all give "".
std::string StringMember(const std::vector<JsonMember>& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  return value != nullptr && value->type == JsonValue::kString ? value->text : "";
}

const std::vector<JsonMember>* ObjectMember(const std::vector<JsonMember>& object,
                                            std::string_view name) {
  const JsonValue* value = Member(object, name);
  return value != nullptr && value->type == JsonValue::kObject ? &value->members : nullptr;
}

// Accepts a number or a string that is a number to its last byte: "12" gives 12, "12 items" gives
// nothing. The empty string is excluded first, since strtod would stop at its start, which is also
// its end, and it would pass as 0.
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

}  // namespace tarnwick
