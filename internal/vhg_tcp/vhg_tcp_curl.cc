// HttpClient with libcurl: one easy handle per client, so its connection is
// kept alive from one upload to the next.

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string_view>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_tcp/vhg_url.h"

namespace tarnwick {
namespace {

constexpr long kConnectTimeoutMilliseconds = 10'000;
constexpr long kTotalTimeoutMilliseconds = 60'000;
// An answer is kept up to this size; the rest is read and dropped.
constexpr size_t kMaxAnswerBytes = 8 << 20;
constexpr char kAllowedProtocols[] = "http,https";
constexpr char kUserAgent[] = "tarnwick";

// curl_global_init is not thread-safe; a function-local static runs it once.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* target) {
  auto* answer = static_cast<std::string*>(target);
  const size_t length = size * count;
  if (answer->size() < kMaxAnswerBytes) {
    answer->append(data, std::min(length, kMaxAnswerBytes - answer->size()));
  }
  return length;
}

constexpr char kAbandoned[] = "the request was abandoned";

// What Abandon needs to end a transfer from another thread: the flag that
// the progress callback reads, and the client's open sockets, which it shuts
// down so that a transfer waiting on one wakes at once.
struct AbandonState {
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  std::set<curl_socket_t> sockets;  // guarded by mu
};

// Ends the transfer once the client has been abandoned; curl calls it often
// while data flows and about once a second while it waits (name lookup).
int StopIfAbandoned(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<AbandonState*>(state)->abandoned.load() ? 1 : 0;
}

curl_socket_t OpenSocket(void* state, curlsocktype, curl_sockaddr* address) {
  auto* abandon = static_cast<AbandonState*>(state);
  std::lock_guard<std::mutex> lock(abandon->mu);
  if (abandon->abandoned) return CURL_SOCKET_BAD;
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) abandon->sockets.insert(fd);
  return fd;
}

int CloseSocket(void* state, curl_socket_t fd) {
  auto* abandon = static_cast<AbandonState*>(state);
  std::lock_guard<std::mutex> lock(abandon->mu);
  abandon->sockets.erase(fd);
  return ::close(fd);
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = "";
  AbandonState abandon;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (!CurlReady()) return;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return;
  impl_->easy = easy;
  // "Expect:" with no value stops curl from waiting for a 100 Continue.
  impl_->headers = curl_slist_append(impl_->headers, "Content-Type: application/json");
  impl_->headers = curl_slist_append(impl_->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl_->headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl_->errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMilliseconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMilliseconds);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // A redirect is not followed: curl would turn the POST into a GET and drop
  // the record, or carry the API key to wherever the answer points. The 3xx
  // answer is reported as a refusal instead, so the URL gets corrected.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectAnswer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, StopIfAbandoned);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &impl_->abandon);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &impl_->abandon);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &impl_->abandon);
}

void HttpClient::Abandon() {
  AbandonState& abandon = impl_->abandon;
  std::lock_guard<std::mutex> lock(abandon.mu);
  abandon.abandoned = true;
  for (curl_socket_t fd : abandon.sockets) ::shutdown(fd, SHUT_RDWR);
}

HttpClient::~HttpClient() {
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
  curl_slist_free_all(impl_->headers);
}

HttpClient::Result HttpClient::Post(const std::string& url, const std::string& body, long* status,
                                    std::string* answerBody, std::string* err) {
  return Transfer(url, &body, status, answerBody, err);
}

HttpClient::Result HttpClient::Get(const std::string& url, long* status, std::string* answerBody,
                                   std::string* err) {
  return Transfer(url, nullptr, status, answerBody, err);
}

HttpClient::Result HttpClient::Transfer(const std::string& url, const std::string* body,
                                        long* status, std::string* answerBody, std::string* err) {
  answerBody->clear();
  *status = 0;
  Result failure;
  if (!CheckUrl(url, &failure, err)) return failure;
  CURLU* parsed = curl_url();
  const CURLUcode parse = parsed == nullptr ? CURLUE_OUT_OF_MEMORY
                                            : curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                                                           CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(parsed);
  if (parse != CURLUE_OK) {
    *err = "parse " + QuotedUrl(url) + ": " + curl_url_strerror(parse);
    return Result::kBadRequest;
  }
  if (impl_->easy == nullptr) {
    *err = "the HTTP client could not be set up";
    return Result::kTransportError;
  }
  if (impl_->abandon.abandoned) {
    *err = kAbandoned;
    return Result::kTransportError;
  }

  CURL* easy = impl_->easy;
  impl_->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, answerBody);
  const CURLcode sent = curl_easy_perform(easy);
  // The body and answer belong to the caller: forget them before returning.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  if (sent == CURLE_ABORTED_BY_CALLBACK || impl_->abandon.abandoned) {
    *err = kAbandoned;
    return Result::kTransportError;
  }
  if (sent != CURLE_OK) {
    *err = impl_->errorText[0] != '\0' ? impl_->errorText : curl_easy_strerror(sent);
    return Result::kTransportError;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
  return Result::kAnswered;
}

}  // namespace tarnwick
