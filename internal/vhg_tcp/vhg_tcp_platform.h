// What the two halves of HttpClient, vhg_tcp_curl.cc (libcurl) and
// vhg_tcp_winhttp.cc (WinHTTP), take from vhg_tcp.cc, so that both keep the
// same limits: how long a request may take and how much of an answer is
// kept. Constants, and a function of its arguments: any thread may use them.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_PLATFORM_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {
namespace http_platform {

// The longest wait for a connection (name lookup, TCP and TLS included).
extern const std::chrono::milliseconds kConnectTimeout;
// The longest a request may take from its start to the answer's last byte.
extern const std::chrono::milliseconds kTotalTimeout;
// An answer is kept up to this size; the rest is read and dropped.
extern const size_t kMaxAnswerBytes;

// The text of a request ended by Abandon.
extern const char kAbandonedText[];

// The text of an answer whose header is more than the HTTP library reads,
// with the library's own reason: "Cloudlog's answer is too large: ...".
std::string AnswerTooLarge(std::string_view reason);

// Appends the part of an answer that arrived to *answer, up to
// kMaxAnswerBytes in all.
void KeepAnswerPart(std::string* answer, std::string_view part);

}  // namespace http_platform
}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_PLATFORM_H_
