/*
 * Finds out which station profiles an API key may log to and words the result for the user.
 * FetchStationProfiles makes the request and settles the cases where no answer came; an answer
 * goes on to ReadStationAnswer, which reads the list or sorts the failure by its HTTP status. Both
 * return a StationList, which WhyNotListed and CheckText turn into a sentence according to its
 * kind. The key is part of the request's URL, so error texts are masked before they are stored in
 * detail.
 */
#include "internal/vhg_tcp/vhg_station.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "internal/vhg_json/vhg_json_reader.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_answer.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

// Why the URL cannot be used: a text that names the URL itself stands alone.
std::string BadUrlText(const std::string& detail) {
  return detail.starts_with(kNoSchemeText) ? detail : "the Cloudlog URL cannot be used: " + detail;
}

constexpr long kUnauthorizedStatus = 401;
constexpr long kNotFoundStatus = 404;
constexpr long kFirstServerErrorStatus = 500;
constexpr long kLastServerErrorStatus = 599;

// Whether a transport error is the server's certificate failing its check
// (libcurl and WinHTTP both name it so): not a passing outage.
bool AboutCertificate(std::string_view err) { return AsciiContainsNoCase(err, "certificate"); }

// A member given as a string, or as a whole number ("station_id":1).
std::string TextMember(const std::vector<JsonMember>& object, std::string_view name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr) return "";
  if (value->type == JsonValue::kString) return value->text;
  // Fractions give "", as does any number from 1e15 up; below that a double holds whole numbers
  // exactly and the cast to long long cannot overflow. So 2 becomes "2" and 1.5 becomes "".
  if (value->type == JsonValue::kNumber && value->number == std::floor(value->number) &&
      std::fabs(value->number) < 1e15) {
    return std::to_string(static_cast<long long>(value->number));
  }
  return "";
}

// The key as it stands in the request's path, percent-encoded where needed.
std::string KeyInPath(const std::string& apiKey) {
  // With an empty key the URL ends where the key would begin, so what follows that length in the
  // full URL is the encoded key. This holds only while StationInfoUrl puts the key last.
  const std::string base = StationInfoUrl("", "");
  return StationInfoUrl("", apiKey).substr(base.size());
}

// Masks both forms, as an error text may quote the URL, where a key with characters that need
// encoding would not match its plain form.
std::string MaskedKey(std::string text, const std::string& apiKey) {
  return Masked(Masked(std::move(text), apiKey), KeyInPath(apiKey));
}

// "1 QQ0QQ Home, 2 QQ0QQ/P Portable" for a list inside one line.
std::string ProfilesInLine(const std::vector<StationProfile>& profiles) {
  std::string text;
  for (const StationProfile& profile : profiles) {
    if (!text.empty()) text += ", ";
    text += profile.id;
    for (const std::string* part : {&profile.callsign, &profile.name}) {
      if (!part->empty()) text += " " + *part;
    }
  }
  return ForLine(text);
}

// A 5xx: the URL is right, the server behind it is not working now.
std::string ServerTroubleText(const StationList& list) {
  return "the Cloudlog server is in trouble (" + list.detail +
         "); the settings may well be right: QSOs will be kept and sent once it works again";
}

}  // namespace

StationList ReadStationAnswer(long status, const std::string& body, const std::string& apiKey) {
  StationList list;
  const bool success = status >= 200 && status <= 299;
  std::optional<std::vector<std::vector<JsonMember>>> objects;
  // Without a 2xx status the body is never searched for a list, so "[]" with 500 is server trouble
  // and not an empty list.
  if (success) objects = FirstJsonObjectArray(body);
  if (objects) {
    list.kind = StationList::kListed;
    for (const std::vector<JsonMember>& object : *objects) {
      StationProfile profile;
      profile.id = TextMember(object, "station_id");
      profile.name = TextMember(object, "station_profile_name");
      profile.gridsquare = TextMember(object, "station_gridsquare");
      profile.callsign = TextMember(object, "station_callsign");
      profile.active = TextMember(object, "station_active") == "1";
      // An entry without an id is dropped, since the id is what CheckText looks a profile up by.
      // This also means that an empty profileId can match none of them.
      if (!profile.id.empty()) list.profiles.push_back(std::move(profile));
    }
    return list;
  }
  const bool serverTrouble = status >= kFirstServerErrorStatus && status <= kLastServerErrorStatus;
  // A 2xx that held no list ends here too and becomes kNoCloudlog, as do 3xx and the remaining
  // 4xx.
  list.kind = status == kUnauthorizedStatus ? StationList::kKeyRefused
              : status == kNotFoundStatus   ? StationList::kNoList
              : serverTrouble               ? StationList::kServerTrouble
                                            : StationList::kNoCloudlog;
  // Only the message is used: the kinds of a Verdict are about uploads and do not fit here.
  list.detail = ClassifyAnswer(status, body, apiKey).message;
  return list;
}

StationList FetchStationProfiles(HttpClient& client, const std::string& cloudlogUrl,
                                 const std::string& apiKey) {
  // Starts as kNoSettings, so the early return below needs to fill in only detail. With both
  // settings empty the URL is the one named.
  StationList list;
  if (cloudlogUrl.empty() || apiKey.empty()) {
    list.detail = cloudlogUrl.empty() ? "no Cloudlog URL is set" : "no API key is set";
    return list;
  }
  long status = 0;
  std::string answer;
  std::string err;
  switch (client.Get(StationInfoUrl(cloudlogUrl, apiKey), &status, &answer, &err)) {
    case HttpClient::Result::kBadRequest:
      list.kind = StationList::kBadUrl;
      list.detail = MaskedKey(err, apiKey);
      return list;
    case HttpClient::Result::kTransportError:
    case HttpClient::Result::kAbandoned:
      // The text is searched as it came, and only the copy kept in detail is masked. A certificate
      // failure has its own kind because waiting does not cure it, as it may an outage.
      list.kind = AboutCertificate(err) ? StationList::kUntrusted : StationList::kUnreachable;
      list.detail = MaskedKey(err, apiKey);
      return list;
    case HttpClient::Result::kAnswered:
      break;
  }
  return ReadStationAnswer(status, answer, apiKey);
}

// Callsign and name keep their separators even when empty. ForLine runs over the whole line, so a
// line feed in a name comes out as \x0a and cannot start a new line.
std::string ProfileLine(const StationProfile& profile) {
  std::string line = "  " + profile.id + "  " + profile.callsign + "  " + profile.name;
  if (!profile.gridsquare.empty()) line += " (" + profile.gridsquare + ")";
  if (profile.active) line += ", active";
  return ForLine(line);
}

std::string WhyNotListed(const StationList& list) {
  switch (list.kind) {
    case StationList::kListed:
      return list.profiles.empty() ? "Cloudlog lists none for this API key" : "";
    case StationList::kNoSettings:
      return list.detail;
    case StationList::kBadUrl:
      return BadUrlText(list.detail);
    case StationList::kUnreachable:
      return "Cloudlog cannot be reached: " + list.detail;
    case StationList::kUntrusted:
      return "Cloudlog's certificate is not trusted: " + list.detail;
    case StationList::kServerTrouble:
      return ServerTroubleText(list);
    case StationList::kKeyRefused:
      return "Cloudlog refused the API key (" + list.detail + ")";
    case StationList::kNoList:
      return "the server has no station list (" + list.detail +
             "); a Cloudlog older than the list answers so, and uploads may still work";
    case StationList::kNoCloudlog:
      return "the server answers, but with no list of station profiles (" + list.detail + ")";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so a
  // compiler can warn when a kind is added without a text.
  return "";
}

std::string CheckText(const StationList& list, const std::string& profileId) {
  switch (list.kind) {
    case StationList::kListed:
      break;
    case StationList::kNoSettings:
      return list.detail + " (use S to set it)";
    case StationList::kBadUrl:
      return BadUrlText(list.detail);
    case StationList::kUnreachable:
      return "Cloudlog cannot be reached (" + list.detail + "); QSOs will be kept and sent later";
    case StationList::kUntrusted:
      return "Cloudlog's certificate is not trusted (" + list.detail +
             "); QSOs will be kept, but none can be sent until the system trusts the "
             "certificate or the Cloudlog URL is changed (use S)";
    case StationList::kServerTrouble:
      return ServerTroubleText(list);
    case StationList::kKeyRefused:
      return "Cloudlog refused the API key (" + list.detail + ")";
    case StationList::kNoList:
      return "the URL leads to no Cloudlog (" + list.detail +
             "); check the Cloudlog URL (a Cloudlog older than its station list answers so "
             "too, and uploads may still work)";
    case StationList::kNoCloudlog:
      return "the URL leads to no Cloudlog (" + list.detail + ")";
  }
  // Only kListed gets past the switch. Ids are compared as text, so "01" does not find profile 1.
  for (const StationProfile& profile : list.profiles) {
    if (profile.id != profileId) continue;
    return ForLine("all is ready, station profile " + profile.id + " is " + profile.callsign +
                   (profile.name.empty() ? "" : " (" + profile.name + ")"));
  }
  if (profileId.empty()) {
    return "no station profile id is set (use S to set one" +
           (list.profiles.empty() ? std::string(")")
                                  : "; this API key's are: " + ProfilesInLine(list.profiles) + ")");
  }
  if (list.profiles.empty()) {
    return ForLine("station profile id " + profileId +
                   " is not one of this API key's, which has none");
  }
  // ForLine covers only the part built here, as ProfilesInLine has already passed its text through
  // it.
  return ForLine("station profile id " + profileId + " is not one of this API key's: ") +
         ProfilesInLine(list.profiles);
}

}  // namespace tarnwick
