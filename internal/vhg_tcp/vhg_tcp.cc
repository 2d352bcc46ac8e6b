// The part of HttpClient that every platform shares: the limits of a
// request, and the URL checks made before a platform's own parsing.
#include "internal/vhg_tcp/vhg_tcp.h"

#include <algorithm>

#include "internal/vhg_tcp/vhg_tcp_platform.h"
#include "internal/vhg_tcp/vhg_url.h"

namespace tarnwick {
namespace http_platform {

// The header's extern declarations give these constants external linkage; a namespace-scope const
// without one would be private to this file.
const std::chrono::milliseconds kConnectTimeout{10'000};
const std::chrono::milliseconds kTotalTimeout{60'000};
const size_t kMaxAnswerBytes = 8 << 20;
const char kAbandonedText[] = "the request was abandoned";

std::string AnswerTooLarge(std::string_view reason) {
  return "Cloudlog's answer is too large: its header is more than can be read (" +
         std::string(reason) + ")";
}

void KeepAnswerPart(std::string* answer, std::string_view part) {
  // Also keeps the subtraction below from wrapping round once the answer is full.
  if (answer->size() >= kMaxAnswerBytes) return;
  // With 8,388,600 of the 8,388,608 bytes held, a part of 100 bytes adds 8 and the other 92 are
  // dropped without an error.
  answer->append(part.substr(0, kMaxAnswerBytes - answer->size()));
}

}  // namespace http_platform

HttpClient::Result HttpClient::Post(const std::string& url, const std::string& body, long* status,
                                    std::string* answerBody, std::string* err) {
  // The pointer is non-null even for an empty body, so that is still a POST; Get's null is what
  // selects a GET.
  return Request(url, &body, status, answerBody, err);
}

HttpClient::Result HttpClient::Get(const std::string& url, long* status, std::string* answerBody,
                                   std::string* err) {
  return Request(url, nullptr, status, answerBody, err);
}

HttpClient::Result HttpClient::Request(const std::string& url, const std::string* body,
                                       long* status, std::string* answerBody, std::string* err) {
  // Cleared before the URL check, so a rejected URL cannot leave an earlier answer behind.
  answerBody->clear();
  *status = 0;
  Result failure;
  if (!CheckUrl(url, &failure, err)) return failure;
  return Transfer(url, body, status, answerBody, err);
}

}  // namespace tarnwick
