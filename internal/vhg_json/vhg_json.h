// The JSON writer: the upload's payload as one JSON object. A function of
// its arguments only: any thread may call it.
#ifndef TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_H_
#define TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_H_

#include <map>
#include <string>

namespace tarnwick {

// A flat JSON object of text members; std::map keeps the names in ascending
// byte order, which is the order they are written in.
using Payload = std::map<std::string, std::string>;

// Writes data as one JSON object: members in ascending byte order of their
// names, no blanks between tokens, no line end after it. Values are JSON
// strings; quotation mark and backslash are escaped, control characters as
// \b \f \n \r \t or \u00xx, U+2028/U+2029 as \u2028/\u2029, and every byte
// that is not part of valid UTF-8 as \ufffd. "<", ">" and "&" stay as they
// are. Returns false with *err set only if the object cannot be written.
bool MapToJSONStringNoEscape(const Payload& data, std::string* json, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_JSON_VHG_JSON_H_
