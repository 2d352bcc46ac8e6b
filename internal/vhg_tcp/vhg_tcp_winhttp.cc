// HttpClient with WinHTTP: one session per client, whose connection pool
// keeps the connection alive from one upload to the next. TLS goes through
// the system's certificate store with every check on.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_win32/vhg_win32.h"

namespace tarnwick {
namespace {

constexpr DWORD kConnectTimeoutMilliseconds = 10'000;
constexpr std::chrono::milliseconds kTotalTimeout{60'000};
// An answer is kept up to this size; the rest is read and dropped.
constexpr size_t kMaxAnswerBytes = 8 << 20;
constexpr size_t kReadChunkBytes = 16 << 10;
constexpr wchar_t kUserAgent[] = L"tarnwick";
constexpr wchar_t kJsonHeader[] = L"Content-Type: application/json\r\n";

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
  // Gives the handle up without closing it (someone else closed it).
  void release() { handle_ = nullptr; }

 private:
  HINTERNET handle_;
};

}  // namespace

struct HttpClient::Impl {
  Handle session;
  // The connection handle for the latest host; WinHTTP pools the sockets
  // under the session.
  Handle connection;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::string setupError;
  // The request in progress, which Abandon closes from another thread to
  // end it; guarded by abandonMu, as is abandoned.
  std::mutex abandonMu;
  HINTERNET active = nullptr;
  bool abandoned = false;
};

void HttpClient::Abandon() {
  std::lock_guard<std::mutex> lock(impl_->abandonMu);
  impl_->abandoned = true;
  if (impl_->active != nullptr) ::WinHttpCloseHandle(impl_->active);
  impl_->active = nullptr;
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // The system's proxy settings, as Windows 8.1 and later know them; older
  // systems take WinHTTP's own.
  HINTERNET session = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) {
    impl_->setupError = "the HTTP client could not be set up: " + WinHttpError(::GetLastError());
    return;
  }
  impl_->session.reset(session);
  // TLS 1.2 and 1.3 only; Windows 7 and 8 would not offer 1.2 unasked, and
  // know nothing of 1.3.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  ::WinHttpSetStatusCallback(session, OnStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
}

HttpClient::~HttpClient() = default;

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
  static const std::string kNoBody;
  const std::string& sent = body != nullptr ? *body : kNoBody;
  answerBody->clear();
  *status = 0;
  Result failure;
  if (!CheckUrl(url, &failure, err)) return failure;
  std::wstring wideUrl;
  if (!WideFromUtf8(url, &wideUrl)) {
    *err = "parse " + QuotedUrl(url) + ": the URL is not valid UTF-8";
    return Result::kBadRequest;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
    *err = "parse " + QuotedUrl(url) + ": " + WinHttpError(::GetLastError());
    return Result::kBadRequest;
  }
  if (parts.dwHostNameLength == 0) {
    *err = "parse " + QuotedUrl(url) + ": no host name";
    return Result::kBadRequest;
  }
  if (sent.size() > MAXDWORD) {
    *err = "the request body is too large";
    return Result::kBadRequest;
  }
  if (impl_->session.get() == nullptr) {
    *err = impl_->setupError;
    return Result::kTransportError;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The path and the query, either of which may be missing.
  std::wstring target;
  if (parts.lpszUrlPath != nullptr) target.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is the browser's, never sent (WinHTTP would send it escaped).
  if (const size_t fragment = target.find(L'#'); fragment != std::wstring::npos) {
    target.resize(fragment);
  }
  if (target.empty() || target[0] != L'/') target.insert(0, L"/");
  const std::string where = Utf8FromWide(host) + " port " + std::to_string(parts.nPort) + ": ";

  if (impl_->connection.get() == nullptr || impl_->host != host || impl_->port != parts.nPort) {
    impl_->connection.reset(::WinHttpConnect(impl_->session.get(), host.c_str(), parts.nPort, 0));
    impl_->host = host;
    impl_->port = parts.nPort;
    if (impl_->connection.get() == nullptr) {
      *err = where + WinHttpError(::GetLastError());
      return Result::kTransportError;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + kTotalTimeout;
  auto millisecondsLeft = [&deadline]() -> int {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
  const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  Handle request(::WinHttpOpenRequest(impl_->connection.get(), body != nullptr ? L"POST" : L"GET",
                                      target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, secure));
  {
    std::lock_guard<std::mutex> lock(impl_->abandonMu);
    if (impl_->abandoned) {
      *err = "the request was abandoned";
      return Result::kTransportError;
    }
    impl_->active = request.get();
  }
  // Runs before request's own destructor: a handle Abandon closed is not
  // closed again.
  struct Unregister {
    Impl* impl;
    Handle* request;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(impl->abandonMu);
      if (impl->active == request->get()) {
        impl->active = nullptr;
      } else {
        request->release();
      }
    }
  } unregister{impl_.get(), &request};
  // A redirect is not followed: it would turn the POST into a GET and drop
  // the record, or carry the API key to wherever the answer points. The 3xx
  // answer is reported as a refusal instead, so the URL gets corrected.
  // Cookies and Windows log-on credentials have no business here either.
  DWORD disabled =
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  // The wait for the answer's head has a time-out of its own.
  DWORD headWait = static_cast<DWORD>(millisecondsLeft());
  if (request.get() == nullptr ||
      !::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                          sizeof disabled) ||
      !::WinHttpSetTimeouts(request.get(), kConnectTimeoutMilliseconds, kConnectTimeoutMilliseconds,
                            millisecondsLeft(), millisecondsLeft()) ||
      !::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait,
                          sizeof headWait)) {
    *err = "the HTTP client could not be set up: " + WinHttpError(::GetLastError());
    return Result::kTransportError;
  }

  DWORD certificateFlags = 0;
  const auto length = static_cast<DWORD>(sent.size());
  void* data = length == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(sent.data());
  const wchar_t* headers = body != nullptr ? kJsonHeader : WINHTTP_NO_ADDITIONAL_HEADERS;
  const DWORD headersLength = body != nullptr ? static_cast<DWORD>(-1) : 0;
  if (!::WinHttpSendRequest(request.get(), headers, headersLength, data, length, length,
                            reinterpret_cast<DWORD_PTR>(&certificateFlags)) ||
      !::WinHttpReceiveResponse(request.get(), nullptr)) {
    const DWORD code = ::GetLastError();
    *err = where + WinHttpError(code);
    if (code == ERROR_WINHTTP_SECURE_FAILURE && certificateFlags != 0) {
      *err += ": " + CertificateProblems(certificateFlags);
    }
    return Result::kTransportError;
  }
  DWORD statusCode = 0;
  DWORD statusSize = sizeof statusCode;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
    *err = where + WinHttpError(::GetLastError());
    return Result::kTransportError;
  }

  // A declared length that the body falls short of means the connection
  // broke mid-answer, even where WinHTTP takes it as the end of the body.
  DWORD declaredLength = 0;
  DWORD declaredSize = sizeof declaredLength;
  const bool declared = ::WinHttpQueryHeaders(
      request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
      WINHTTP_HEADER_NAME_BY_INDEX, &declaredLength, &declaredSize, WINHTTP_NO_HEADER_INDEX);

  std::string answer;
  uint64_t received = 0;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    // Each read may take only what is left of the overall time.
    DWORD left = static_cast<DWORD>(millisecondsLeft());
    if (left == 0) {
      *err = where + WinHttpError(ERROR_WINHTTP_TIMEOUT);
      return Result::kTransportError;
    }
    DWORD got = 0;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left) ||
        !::WinHttpReadData(request.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
      *err = where + WinHttpError(::GetLastError());
      return Result::kTransportError;
    }
    if (got == 0) break;
    received += got;
    if (answer.size() < kMaxAnswerBytes) {
      answer.append(chunk.data(), std::min<size_t>(got, kMaxAnswerBytes - answer.size()));
    }
  }
  if (declared && received < declaredLength) {
    *err = where + "the connection closed after " + std::to_string(received) + " of " +
           std::to_string(declaredLength) + " bytes of the answer";
    return Result::kTransportError;
  }
  *status = static_cast<long>(statusCode);
  *answerBody = std::move(answer);
  return Result::kAnswered;
}

}  // namespace tarnwick
