// Uploading a record to Cloudlog: the JSON payload, the HTTP POST, and what
// the server's answer means.
//
// HttpClient is the platform seam: vhg_tcp_curl.cc implements it with
// libcurl (certificate checks on, as its defaults are).
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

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

// The QSO API address for a configured Cloudlog URL: the base and
// "index.php/api/qso" joined by exactly one "/"; a base that already ends in
// "index.php" (or "index.php/") gets "/api/qso", one that already ends in
// "index.php/api/qso" is used as it is. Only the URL's path is looked at and
// joined to: a query or fragment ("?..." or "#...") stays after it.
std::string ApiUrl(const std::string& cloudlogUrl);

// The address that lists the station profiles of apiKey, joined to the base
// by the same rules ("index.php/api/station_info/<key>"); a base that ends in
// "index.php/api/qso" gets its "api/qso" replaced. Bytes of the key other
// than letters, digits and "-._~" are percent-encoded.
std::string StationInfoUrl(const std::string& cloudlogUrl, const std::string& apiKey);

// text with every occurrence of secret written as "***". A secret shorter
// than 8 bytes is too short to be a real key and is left alone, since masking
// it would only garble the text.
std::string Masked(std::string text, std::string_view secret);

// What a server's answer to the QSO API means.
//
// Stored: a 2xx status and "status":"created", with imported_count >= 1 when
// present, and adif_count >= 1 and adif_errors 0 when those are present.
// A duplicate: a 2xx or 400 answer whose messages say "duplicate" (a 5xx
// never is, whatever its text). Every other answer is a refusal of one of
// three kinds, which decide what a resend pass does next.
struct Verdict {
  enum Kind {
    kCreated,        // stored
    kDuplicate,      // the logbook already holds it: counts as delivered
    kSettings,       // 401 about the API key or the station profile id
    kServerTrouble,  // 3xx, 404, 405, 5xx, or an answer that is not the API's JSON
    kRecordRefused,  // the record itself: any other refusal
  };
  Kind kind = kServerTrouble;
  // For kDuplicate, the server's message; otherwise "HTTP <status>: <reason
  // or messages>", tags stripped, at most 200 bytes.
  std::string message;
};
// The API key, given as secret, is masked in the message before it is cut to
// its 200 bytes, so no part of the key can be left at the cut.
Verdict ClassifyAnswer(long status, const std::string& body, std::string_view secret = {});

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
  // Post with body, or Get with none.
  Result Transfer(const std::string& url, const std::string* body, long* status,
                  std::string* answerBody, std::string* err);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How an upload ended.
enum class SendResult {
  kDelivered,      // stored, or already in the logbook
  kSettings,       // refused for the API key or station profile id
  kServerTrouble,  // an answer that is not the API's: try again later
  kRecordRefused,  // refused for something in the record itself
  kFailed,         // not sent: JSON, request or transport failure
  kAbandoned,      // given up because the program is stopping
};

// What UploadRecord found, and the log line that tells it ("" for a plain
// success).
struct UploadOutcome {
  SendResult result = SendResult::kFailed;
  std::string label;
  std::string text;
};

// Posts payload as JSON to url and reads the answer, without logging.
UploadOutcome UploadRecord(HttpClient& client, const std::string& url, const Payload& payload);

// UploadRecord, logging its line. Logs one line for every
// outcome but plain success and an abandoned upload: "Error marshaling
// JSON:", "Error creating request:", "Error making request:", "Cloudlog
// already has the record:" or "Cloudlog refused the record:".
SendResult SendADI2Cloudlog(HttpClient& client, const std::string& url, const Payload& payload);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_TCP_H_
