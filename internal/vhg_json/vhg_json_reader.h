// A forgiving reader for JSON objects as servers and clients write them:
// answers with PHP notices before them, datagrams from any host. Every read
// checks the end of the text first, so no input can make it read out of
// bounds. Functions of their arguments only: any thread may call them.
#ifndef TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_READER_H_
#define TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct JsonMember;

// One member value of an object, as far as the reader reads it.
struct JsonValue {
  enum Type { kString, kNumber, kStringArray, kObject, kOther };
  Type type = kOther;
  std::string text;                  // kString
  double number = 0;                 // kNumber
  std::vector<std::string> strings;  // kStringArray: its string elements
  // kObject: its members. Only an object that is a member of the outermost
  // one is read so; objects nested deeper are skipped (kOther).
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The last JSON object in text that is not inside another one: whatever
// stands before it (PHP warnings as HTML) is skipped. Only the last MiB of a
// longer text is searched.
std::optional<std::vector<JsonMember>> LastJsonObject(std::string_view text);

// The objects of the first JSON array of objects in text (an empty array
// included), as Cloudlog lists station profiles: whatever stands before it
// is skipped, and an array holding anything but objects is none. Only the
// first MiB of a longer text is searched. nullopt when there is none.
std::optional<std::vector<std::vector<JsonMember>>> FirstJsonObjectArray(std::string_view text);

// The object that text holds, blanks around it allowed; nullopt when text
// is anything else (such as ADIF, or an object followed by more text).
std::optional<std::vector<JsonMember>> WholeJsonObject(std::string_view text);

// The member called name, or nullptr.
const JsonValue* Member(const std::vector<JsonMember>& object, std::string_view name);
// The member's text when it is a string, otherwise "".
std::string StringMember(const std::vector<JsonMember>& object, std::string_view name);
// The members of the member called name when it is an object, or nullptr.
const std::vector<JsonMember>* ObjectMember(const std::vector<JsonMember>& object,
                                            std::string_view name);
// A count such as imported_count, given as a number or as digits in a string.
std::optional<double> CountMember(const std::vector<JsonMember>& object, std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_READER_H_
