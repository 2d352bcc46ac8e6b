// URL checks shared by each platform's HTTP client, so that both refuse the
// same URLs with the same words.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_

#include <string>
#include <string_view>

namespace tarnwick {

// The scheme at the start of url (letters, digits, "+", "-", "." before a
// ":"), or "" when it has none.
std::string_view SchemeOf(std::string_view url);

// Whether url holds a blank or a control character, which have no place in a
// URL (HTTP libraries refuse some and strip others).
bool HasBlankOrControl(std::string_view url);

// Whether scheme is http or https, in any case.
bool IsWebScheme(std::string_view scheme);

// The URL in quotes for an error text, its control characters written as
// escapes so that the log line stays one line.
std::string QuotedUrl(std::string_view url);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_
