// HttpClient with libcurl, kept warm from one upload to the next: one easy
// handle per client whose fixed options are set once, the URL parsed only
// when it changes, and transfers run through a multi handle of the client's
// own, whose pool keeps the connection alive between them. Abandon wakes the
// multi handle's wait and ends a transfer at once, whatever the server does.

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// Used by the client's owning thread, but for abandoned and the multi
// handle's wake, which Abandon reaches from any thread under wake_mu.
struct HttpClient::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  // The parsed URL the easy handle reads (CURLOPT_CURLU), and its text: a
  // request to the same URL as the one before parses nothing.
  CURLU* url = nullptr;
  std::string urlText;
  bool urlSet = false;
  // What the easy handle is set up to send: a POST (POSTFIELDS then set per
  // request) or a GET.
  bool posting = false;
  // The answer as it arrives (CURLOPT_WRITEDATA, set once), handed to the
  // caller when the transfer ends.
  std::string answer;
  char errorText[CURL_ERROR_SIZE] = "";
  std::atomic<bool> abandoned{false};
  // Guards the multi handle's life against an Abandon from another thread.
  std::mutex wake_mu;

  // Points the easy handle at url, parsing it only when it is not the URL
  // of the request before. False with *err set when it cannot be parsed.
  bool SetUrl(const std::string& text, std::string* err);

  // Runs the transfer set up on easy to its end. Returns kAbandoned when
  // Abandon was called before or during it; otherwise kAnswered with *code
  // set to the transfer's result.
  Result Run(CURLcode* code);
};

bool HttpClient::Impl::SetUrl(const std::string& text, std::string* err) {
  if (urlSet && text == urlText) return true;
  // A failed parse leaves the handle as it was; the next request parses
  // again.
  urlSet = false;
  const CURLUcode parse = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parse != CURLUE_OK) {
    *err = "parse " + QuotedUrl(text) + ": " + curl_url_strerror(parse);
    return false;
  }
  urlText = text;
  urlSet = true;
  return true;
}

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
  // A finished easy handle cannot run again until it is taken out and added
  // back; its connection stays in the multi handle's pool meanwhile. Taken
  // out mid-transfer, its connection is closed; a name lookup that hangs is
  // left to finish on curl's resolver thread, which nobody waits for.
  curl_multi_remove_handle(multi, easy);
  return done ? Result::kAnswered : Result::kAbandoned;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (!CurlReady()) return;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  CURLU* url = curl_url();
  if (easy == nullptr || multi == nullptr || url == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_url_cleanup(url);
    return;
  }
  impl_->easy = easy;
  impl_->multi = multi;
  impl_->url = url;
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &impl_->answer);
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
  curl_url_cleanup(impl_->url);
  curl_slist_free_all(impl_->headers);
}

void HttpClient::Abandon() {
  impl_->abandoned = true;
  std::lock_guard<std::mutex> lock(impl_->wake_mu);
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

HttpClient::Result HttpClient::Transfer(const std::string& url, const std::string* body,
                                        long* status, std::string* answerBody, std::string* err) {
  if (impl_->easy == nullptr) {
    // The parse needs the handles too; without them no request is made.
    *err = "the HTTP client could not be set up";
    return Result::kTransportError;
  }
  if (!impl_->SetUrl(url, err)) return Result::kBadRequest;
  if (impl_->abandoned) {
    *err = kAbandonedText;
    return Result::kAbandoned;
  }

  CURL* easy = impl_->easy;
  impl_->errorText[0] = '\0';
  if (body != nullptr) {
    if (!impl_->posting) curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The caller's body, read only during the transfer; every POST sets its
    // own, and a GET never reads it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (impl_->posting) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  impl_->posting = body != nullptr;
  CURLcode sent = CURLE_OK;
  const Result transfer = impl_->Run(&sent);
  // The answer is handed over whole; the buffer starts empty for the next.
  std::string answer;
  answer.swap(impl_->answer);
  if (transfer == Result::kAbandoned) {
    *err = kAbandonedText;
    return Result::kAbandoned;
  }
  if (sent != CURLE_OK) {
    *err = impl_->errorText[0] != '\0' ? impl_->errorText : curl_easy_strerror(sent);
    // curl ends a transfer whose answer header passes its limit as out of
    // memory; once connected, that is what it means, and its own text
    // would send the ham looking at the wrong machine.
    const char* address = nullptr;
    if (sent == CURLE_OUT_OF_MEMORY &&
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr &&
        address[0] != '\0') {
      *err = http_platform::AnswerTooLarge("libcurl's limit");
    }
    return Result::kTransportError;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
  *answerBody = std::move(answer);
  return Result::kAnswered;
}

}  // namespace tarnwick
