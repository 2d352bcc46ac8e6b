// HttpClient with WinHTTP: one session per client, whose connection pool
// keeps the connection alive from one upload to the next. TLS goes through
// the system's certificate store with every check on. Requests run on a
// worker thread of the client's own, so Abandon returns the caller at once;
// it also closes the request handle in use, which ends the blocking call on
// the worker where WinHTTP honours that.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_tcp/vhg_tcp_platform.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

using http_platform::kAbandonedText;

constexpr size_t kReadChunkBytes = 16 << 10;
constexpr wchar_t kUserAgent[] = L"tarnwick";
// Wavelog writes its messages in the request's language; in English its
// duplicate answers are recognised.
constexpr wchar_t kRequestHeaders[] = L"Content-Type: application/json\r\nAccept-Language: en\r\n";
constexpr wchar_t kLanguageHeader[] = L"Accept-Language: en\r\n";

// WinHTTP's text for code, and its number to look up. Windows' own texts for
// the common failures stand in where the system has none (Wine).
std::string WinHttpError(DWORD code) {
  struct Known {
    DWORD code;
    const char* text;
  };
  constexpr Known kKnown[] = {
      {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
      {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
      {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
       "The server returned an invalid or unrecognized response"},
      {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
      {ERROR_WINHTTP_SECURE_INVALID_CA, "The certificate authority is invalid or incorrect"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
       "The host name in the certificate is invalid or does not match"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
       "The date in the certificate is invalid or has expired"},
      {ERROR_WINHTTP_SECURE_INVALID_CERT, "The certificate is invalid"},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, "The certificate has been revoked"},
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support"},
  };
  const char* fallback = nullptr;
  for (const Known& known : kKnown) {
    if (known.code == code) fallback = known.text;
  }
  return WindowsErrorText(code, L"winhttp.dll", fallback) + " (WinHTTP error " +
         std::to_string(code) + ")";
}

// What a failed certificate check found, from WinHTTP's secure-failure flags.
std::string CertificateProblems(DWORD flags) {
  struct Problem {
    DWORD flag;
    const char* text;
  };
  constexpr Problem kProblems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not issued by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "TLS error"},
  };
  std::string text;
  for (const Problem& problem : kProblems) {
    if ((flags & problem.flag) == 0) continue;
    if (!text.empty()) text += ", ";
    text += problem.text;
  }
  return text;
}

// Collects the secure-failure flags into the DWORD given as the request's
// context, so the error text can say what was wrong with the certificate.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
}

class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// A request's address as WinHTTP takes it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // the path and the query, starting with "/"
  bool secure = false;
  std::string where;  // "host port N: ", put before an error text
};

// Reads url into *target. False with *err set when it cannot be read: the
// request cannot be built.
bool ParseTarget(const std::string& url, Target* target, std::string* err) {
  std::wstring wideUrl;
  if (!WideFromUtf8(url, &wideUrl)) {
    *err = "parse " + QuotedUrl(url) + ": the URL is not valid UTF-8";
    return false;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
    *err = "parse " + QuotedUrl(url) + ": " + WinHttpError(::GetLastError());
    return false;
  }
  if (parts.dwHostNameLength == 0) {
    *err = "parse " + QuotedUrl(url) + ": no host name";
    return false;
  }
  target->host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target->port = parts.nPort;
  target->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // The path and the query, either of which may be missing.
  std::wstring& path = target->path;
  path.clear();
  if (parts.lpszUrlPath != nullptr) path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is the browser's, never sent (WinHTTP would send it escaped).
  if (const size_t fragment = path.find(L'#'); fragment != std::wstring::npos) {
    path.resize(fragment);
  }
  if (path.empty() || path[0] != L'/') path.insert(0, L"/");
  target->where = Utf8FromWide(target->host) + " port " + std::to_string(target->port) + ": ";
  return true;
}

// The end of a request's overall time.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds total)
      : at_(std::chrono::steady_clock::now() + total) {}
  // The milliseconds left, rounded up; 0 once the time is up.
  int MillisecondsLeft() const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

 private:
  std::chrono::steady_clock::time_point at_;
};

// Sets what every request has: no redirects, cookies or log-on credentials,
// and time-outs within the deadline.
bool SetRequestOptions(HINTERNET opened, const Deadline& deadline) {
  // A redirect is not followed: it would turn the POST into a GET and drop
  // the record, or carry the API key to wherever the answer points. The 3xx
  // answer is reported as a refusal instead, so the URL gets corrected.
  // Cookies and Windows log-on credentials have no business here either.
  DWORD disabled =
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  const auto connectWait = static_cast<int>(http_platform::kConnectTimeout.count());
  // The wait for the answer's head has a time-out of its own.
  DWORD headWait = static_cast<DWORD>(deadline.MillisecondsLeft());
  return ::WinHttpSetOption(opened, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled) &&
         ::WinHttpSetTimeouts(opened, connectWait, connectWait, deadline.MillisecondsLeft(),
                              deadline.MillisecondsLeft()) &&
         ::WinHttpSetOption(opened, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait,
                            sizeof headWait);
}

// One client's WinHTTP session and the request in progress on it. Used by
// the client's worker thread; Abandon may close the request from any thread.
struct Transport {
  Transport();
  // A POST of *body, or a GET when body is null.
  HttpClient::Result Transfer(const std::string& url, const std::string* body, long* status,
                              std::string* answerBody, std::string* err);

  // The steps of Transfer. Connect makes connection the one for target's
  // host and port, reusing the one before where they are the same.
  bool Connect(const Target& target, std::string* err);
  // Sends the request on opened and waits for the answer's head.
  bool Send(HINTERNET opened, const std::string* body, const Target& target, std::string* err);
  // Reads the answer's body into *answer within the deadline; kAnswered,
  // kAbandoned, or kTransportError with *err set.
  HttpClient::Result ReadAnswer(HINTERNET opened, const Deadline& deadline, const Target& target,
                                std::string* answer, std::string* err);

  Handle session;
  // The connection handle for the latest host; WinHTTP pools the sockets
  // under the session.
  Handle connection;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::string setupError;

  std::atomic<bool> abandoned{false};
  Mutex requestMu;
  HINTERNET request GUARDED_BY(requestMu) = nullptr;  // the request in progress

  // Makes handle the request in progress; false when abandoned already.
  bool Begin(HINTERNET handle) {
    MutexLock lock(requestMu);
    if (abandoned) return false;
    request = handle;
    return true;
  }
  // Closes the request in progress, unless Abandon closed it already.
  void End() {
    MutexLock lock(requestMu);
    if (request != nullptr) ::WinHttpCloseHandle(request);
    request = nullptr;
  }
  // Marks the transport abandoned and closes the request in progress, which
  // ends a blocking call on it (where WinHTTP honours that; elsewhere the
  // call runs on to its time-out on the worker thread, unwaited for).
  void Abandon() {
    MutexLock lock(requestMu);
    abandoned = true;
    if (request != nullptr) ::WinHttpCloseHandle(request);
    request = nullptr;
  }
};

Transport::Transport() {
  // The system's proxy settings, as Windows 8.1 and later know them; older
  // systems take WinHTTP's own.
  HINTERNET session = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) {
    setupError = "the HTTP client could not be set up: " + WinHttpError(::GetLastError());
    return;
  }
  this->session.reset(session);
  // TLS 1.2 and 1.3 only; Windows 7 and 8 would not offer 1.2 unasked, and
  // know nothing of 1.3.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  ::WinHttpSetStatusCallback(session, OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
}

bool Transport::Connect(const Target& target, std::string* err) {
  if (connection.get() != nullptr && host == target.host && port == target.port) return true;
  connection.reset(::WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
  host = target.host;
  port = target.port;
  if (connection.get() == nullptr) {
    *err = target.where + WinHttpError(::GetLastError());
    return false;
  }
  return true;
}

bool Transport::Send(HINTERNET opened, const std::string* body, const Target& target,
                     std::string* err) {
  static const std::string kNoBody;
  const std::string& sent = body != nullptr ? *body : kNoBody;
  DWORD certificateFlags = 0;
  const auto length = static_cast<DWORD>(sent.size());
  void* data = length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(sent.data());
  const wchar_t* headers = body != nullptr ? kRequestHeaders : kLanguageHeader;
  if (::WinHttpSendRequest(opened, headers, static_cast<DWORD>(-1), data, length, length,
                           reinterpret_cast<DWORD_PTR>(&certificateFlags)) &&
      ::WinHttpReceiveResponse(opened, nullptr)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  *err = target.where + WinHttpError(code);
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    *err = http_platform::AnswerTooLarge(target.where + WinHttpError(code));
  }
  if (code == ERROR_WINHTTP_SECURE_FAILURE && certificateFlags != 0) {
    *err += ": " + CertificateProblems(certificateFlags);
  }
  return false;
}

HttpClient::Result Transport::ReadAnswer(HINTERNET opened, const Deadline& deadline,
                                         const Target& target, std::string* answer,
                                         std::string* err) {
  using Result = HttpClient::Result;
  // A declared length that the body falls short of means the connection
  // broke mid-answer, even where WinHTTP takes it as the end of the body.
  DWORD declaredLength = 0;
  DWORD declaredSize = sizeof declaredLength;
  const bool declared = ::WinHttpQueryHeaders(
      opened, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
      WINHTTP_HEADER_NAME_BY_INDEX, &declaredLength, &declaredSize, WINHTTP_NO_HEADER_INDEX);

  uint64_t received = 0;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    if (abandoned) return Result::kAbandoned;
    // Each read may take only what is left of the overall time.
    DWORD left = static_cast<DWORD>(deadline.MillisecondsLeft());
    if (left == 0) {
      *err = target.where + WinHttpError(ERROR_WINHTTP_TIMEOUT);
      return Result::kTransportError;
    }
    DWORD got = 0;
    if (!::WinHttpSetOption(opened, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left) ||
        !::WinHttpReadData(opened, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
      *err = target.where + WinHttpError(::GetLastError());
      return Result::kTransportError;
    }
    if (got == 0) break;
    received += got;
    http_platform::KeepAnswerPart(answer, std::string_view(chunk.data(), got));
  }
  if (declared && received < declaredLength) {
    *err = target.where + "the connection closed after " + std::to_string(received) + " of " +
           std::to_string(declaredLength) + " bytes of the answer";
    return Result::kTransportError;
  }
  return Result::kAnswered;
}

HttpClient::Result Transport::Transfer(const std::string& url, const std::string* body,
                                       long* status, std::string* answerBody, std::string* err) {
  using Result = HttpClient::Result;
  Target target;
  if (!ParseTarget(url, &target, err)) return Result::kBadRequest;
  if (body != nullptr && body->size() > MAXDWORD) {
    *err = "the request body is too large";
    return Result::kBadRequest;
  }
  if (abandoned) return Result::kAbandoned;
  if (session.get() == nullptr) {
    *err = setupError;
    return Result::kTransportError;
  }
  if (!Connect(target, err)) return Result::kTransportError;

  const Deadline deadline(http_platform::kTotalTimeout);
  HINTERNET opened = ::WinHttpOpenRequest(
      connection.get(), body != nullptr ? L"POST" : L"GET", target.path.c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (opened != nullptr && !Begin(opened)) {
    ::WinHttpCloseHandle(opened);
    return Result::kAbandoned;
  }
  // The handle is closed on every way out, by End or by Abandon; after an
  // Abandon every call on it fails, and the failure reads as kAbandoned.
  struct Ending {
    Transport* impl;
    ~Ending() { impl->End(); }
  } ending{this};
  auto failed = [this](Result result) { return abandoned ? Result::kAbandoned : result; };

  if (opened == nullptr || !SetRequestOptions(opened, deadline)) {
    *err = "the HTTP client could not be set up: " + WinHttpError(::GetLastError());
    return failed(Result::kTransportError);
  }
  if (!Send(opened, body, target, err)) return failed(Result::kTransportError);
  // Once abandoned the handle is closed, and its value may already name
  // another handle: it is not used again.
  if (abandoned) return Result::kAbandoned;
  DWORD statusCode = 0;
  DWORD statusSize = sizeof statusCode;
  if (!::WinHttpQueryHeaders(opened, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
    *err = target.where + WinHttpError(::GetLastError());
    return failed(Result::kTransportError);
  }
  std::string answer;
  const Result read = ReadAnswer(opened, deadline, target, &answer, err);
  if (read != Result::kAnswered) return failed(read);
  if (abandoned) return Result::kAbandoned;
  *status = static_cast<long>(statusCode);
  *answerBody = std::move(answer);
  return Result::kAnswered;
}

}  // namespace

// The client hands each request to a worker thread of its own and waits for
// it, or for Abandon, whichever comes first. An abandoned request is left to
// end on the worker, which nobody waits for: the shared state lives on until
// it has.
struct HttpClient::Impl {
  struct Shared {
    Transport transport;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu: the request handed over and what became of it.
    bool pending = false;
    bool done = false;
    bool quit = false;
    const std::string* url = nullptr;
    const std::string* body = nullptr;
    long status = 0;
    std::string answer;
    std::string err;
    Result result = Result::kTransportError;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread worker;

  static void Work(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> lock(shared->mu);
    for (;;) {
      shared->cv.wait(lock, [&shared] { return shared->pending || shared->quit; });
      if (shared->quit) return;
      // The caller's strings are copied before it may stop waiting for them.
      const std::string url = *shared->url;
      const bool hasBody = shared->body != nullptr;
      const std::string body = hasBody ? *shared->body : std::string();
      shared->pending = false;
      lock.unlock();
      long status = 0;
      std::string answer;
      std::string err;
      const Result result =
          shared->transport.Transfer(url, hasBody ? &body : nullptr, &status, &answer, &err);
      lock.lock();
      shared->status = status;
      shared->answer = std::move(answer);
      shared->err = std::move(err);
      shared->result = result;
      shared->done = true;
      shared->cv.notify_all();
    }
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard<std::mutex> lock(impl_->shared->mu);
    impl_->shared->quit = true;
  }
  impl_->shared->cv.notify_all();
  if (!impl_->worker.joinable()) return;
  if (impl_->shared->transport.abandoned) {
    impl_->worker.detach();
  } else {
    impl_->worker.join();
  }
}

void HttpClient::Abandon() {
  Impl::Shared& shared = *impl_->shared;
  shared.transport.Abandon();
  std::lock_guard<std::mutex> lock(shared.mu);
  shared.cv.notify_all();
}

HttpClient::Result HttpClient::Transfer(const std::string& url, const std::string* body,
                                        long* status, std::string* answerBody, std::string* err) {
  Impl::Shared& shared = *impl_->shared;
  if (shared.transport.abandoned) {
    *err = kAbandonedText;
    return Result::kAbandoned;
  }
  if (!impl_->worker.joinable()) impl_->worker = std::thread(Impl::Work, impl_->shared);
  std::unique_lock<std::mutex> lock(shared.mu);
  shared.url = &url;
  shared.body = body;
  shared.done = false;
  shared.pending = true;
  shared.cv.notify_all();
  shared.cv.wait(lock, [&shared] { return shared.done || shared.transport.abandoned; });
  if (!shared.done) {
    // The worker may not have copied them yet; it must not read them later.
    shared.pending = false;
    *err = kAbandonedText;
    return Result::kAbandoned;
  }
  *status = shared.status;
  *answerBody = std::move(shared.answer);
  *err = std::move(shared.err);
  return shared.result;
}

}  // namespace tarnwick
