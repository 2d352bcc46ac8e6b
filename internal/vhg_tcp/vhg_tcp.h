// The HTTP client that uploads to Cloudlog. One header for a platform
// pair: vhg_tcp_curl.cc implements HttpClient with libcurl (POSIX) and
// vhg_tcp_winhttp.cc with WinHTTP (Windows); vhg_tcp.cc holds the part both
// share: the limits of a request (vhg_tcp_platform.h) and Post and Get,
// which set up the results, check the URL and hand over to the platform's
// Transfer.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_

#include <memory>
#include <string>

namespace tarnwick {

// One HTTP client, keeping its connection alive between requests. Owned and
// used by one thread at a time (but for Abandon).
class HttpClient {
 public:
  enum class Result { kAnswered, kBadRequest, kTransportError, kAbandoned };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to url with "Content-Type: application/json",
  // "Accept-Language: en" and a declared Content-Length; connect time-out
  // 10 s, overall time-out 60 s. kAnswered: *status and *answerBody hold the
  // answer. kBadRequest: the request cannot be built (the URL cannot be
  // parsed). kTransportError: name resolution, connection, TLS, time-out or
  // an unsupported scheme. *err holds the reason for both failures.
  // kAbandoned: Abandon was called.
  Result Post(const std::string& url, const std::string& body, long* status,
              std::string* answerBody, std::string* err);

  // GETs url, with the same time-outs, checks and results as Post.
  Result Get(const std::string& url, long* status, std::string* answerBody, std::string* err);

  // Makes the request in progress, and every later one, return kAbandoned
  // at once, whatever the server does. The one method that may be called
  // from another thread while a request is in progress; a stop calls it so
  // that it never waits for a server that does not answer.
  void Abandon();

 private:
  // Post with body, or Get with none: clears the results, makes the URL
  // checks both platforms share and hands over to Transfer.
  Result Request(const std::string& url, const std::string* body, long* status,
                 std::string* answerBody, std::string* err);

  // The platform's part, called with *status 0, *answerBody empty and a URL
  // that passed CheckUrl.
  Result Transfer(const std::string& url, const std::string* body, long* status,
                  std::string* answerBody, std::string* err);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_
