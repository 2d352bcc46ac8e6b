// HttpClient with libcurl: one easy handle per client, so its connection is
// kept alive from one upload to the next. Transfers run through a multi
// handle of the client's own, so that Abandon can wake the wait and end a
// transfer at once, whatever the server does.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_tcp/vhg_tcp_platform.h"
#include "internal/vhg_tcp/vhg_url.h"

namespace tarnwick {
namespace {

using http_platform::kAbandonedText;

constexpr char kAllowedProtocols[] = "http,https";
constexpr char kUserAgent[] = "tarnwick";
// The longest one wait for the transfer sleeps; curl_multi_wakeup ends it
// earlier, and curl shortens it to its own next time-out.
constexpr int kPollMilliseconds = 1000;

// curl_global_init is not thread-safe; a function-local static runs it once.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* target) {
  const size_t length = size * count;
  http_platform::KeepAnswerPart(static_cast<std::string*>(target), std::string_view(data, length));
  return length;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errorText[CURL_ERROR_SIZE] = "";
  std::atomic<bool> abandoned{false};
  // Guards the multi handle's life against an Abandon from another thread.
  std::mutex wake_mu;

  // Runs the transfer set up on easy to its end. Returns kAbandoned when
  // Abandon was called before or during it; otherwise kAnswered with *code
  // set to the transfer's result.
  Result Run(CURLcode* code);
};

HttpClient::Result HttpClient::Impl::Run(CURLcode* code) {
  if (abandoned) return Result::kAbandoned;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    *code = CURLE_OUT_OF_MEMORY;
    return Result::kAnswered;
  }
  *code = CURLE_OK;
  bool done = false;
  while (!done && !abandoned) {
    int running = 0;
    CURLMcode step = curl_multi_perform(multi, &running);
    if (step == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          *code = message->data.result;
          done = true;
        }
      }
      if (!done && running == 0) {
        // Ended without telling how: take it as a failed transfer.
        *code = CURLE_RECV_ERROR;
        done = true;
      }
    }
    if (step == CURLM_OK && !done)
      step = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (step != CURLM_OK) {
      *code = CURLE_OUT_OF_MEMORY;
      done = true;
    }
  }
  // Taking the handle out mid-transfer closes its connection; a name lookup
  // that hangs is left to finish on curl's resolver thread, which nobody waits
  // for.
  curl_multi_remove_handle(multi, easy);
  return done ? Result::kAnswered : Result::kAbandoned;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (!CurlReady()) return;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return;
  }
  impl_->easy = easy;
  impl_->multi = multi;
  // "Expect:" with no value stops curl from waiting for a 100 Continue.
  // Wavelog writes its messages in the request's language; in English its
  // duplicate answers are recognised.
  impl_->headers = curl_slist_append(impl_->headers, "Content-Type: application/json");
  impl_->headers = curl_slist_append(impl_->headers, "Accept-Language: en");
  impl_->headers = curl_slist_append(impl_->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl_->headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl_->errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(http_platform::kConnectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(http_platform::kTotalTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // A redirect is not followed: curl would turn the POST into a GET and drop
  // the record, or carry the API key to wherever the answer points. The 3xx
  // answer is reported as a refusal instead, so the URL gets corrected.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectAnswer);
#if LIBCURL_VERSION_NUM >= 0x075700
  // An abandoned transfer does not wait for a name lookup that hangs: its
  // resolver thread is left to end by itself.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
}

HttpClient::~HttpClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->wake_mu);
    if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
  }
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
  curl_slist_free_all(impl_->headers);
}

void HttpClient::Abandon() {
  impl_->abandoned = true;
  std::lock_guard<std::mutex> lock(impl_->wake_mu);
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

HttpClient::Result HttpClient::Transfer(const std::string& url, const std::string* body,
                                        long* status, std::string* answerBody, std::string* err) {
  CURLU* parsed = curl_url();
  const CURLUcode parse = parsed == nullptr ? CURLUE_OUT_OF_MEMORY
                                            : curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                                                           CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(parsed);
  if (parse != CURLUE_OK) {
    *err = "parse " + QuotedUrl(url) + ": " + curl_url_strerror(parse);
    return Result::kBadRequest;
  }
  if (impl_->abandoned) {
    *err = kAbandonedText;
    return Result::kAbandoned;
  }
  if (impl_->easy == nullptr) {
    *err = "the HTTP client could not be set up";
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
  CURLcode sent = CURLE_OK;
  const Result transfer = impl_->Run(&sent);
  // The body and answer belong to the caller: forget them before returning.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  if (transfer == Result::kAbandoned) {
    answerBody->clear();
    *err = kAbandonedText;
    return Result::kAbandoned;
  }
  if (sent != CURLE_OK) {
    *err = impl_->errorText[0] != '\0' ? impl_->errorText : curl_easy_strerror(sent);
    return Result::kTransportError;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
  return Result::kAnswered;
}

}  // namespace tarnwick
