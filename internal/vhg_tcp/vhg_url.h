// Cloudlog's addresses made from the configured URL, and the URL checks
// shared by each platform's HTTP client, so that both refuse the same URLs
// with the same words. Functions of their arguments only: any thread may
// call them.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_

#include <string>
#include <string_view>

#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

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

// What a URL without "://" (typed as "log.example.org") is told.
inline constexpr char kNoSchemeText[] = "the Cloudlog URL must start with https:// or http://";

// The checks each HTTP client makes before its own parsing. A blank or a
// control character (which HTTP libraries refuse or strip), or no "://"
// (which a library might guess around), makes the request unbuildable:
// kBadRequest, the latter with kNoSchemeText. A scheme other than
// http/https is unsendable: kTransportError.
// Returns true when url passes; otherwise sets *failure and *err.
bool CheckUrl(const std::string& url, HttpClient::Result* failure, std::string* err);

// The URL in quotes for an error text, its password hidden as UrlForLine
// does and its control characters written as escapes so that the log line
// stays one line.
std::string QuotedUrl(std::string_view url);

// url with the password of its user information ("http://user:pass@host/")
// written as "***"; a URL without one is returned as it is.
std::string UrlForLine(std::string_view url);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_URL_H_
