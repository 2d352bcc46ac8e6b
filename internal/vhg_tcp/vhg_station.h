// The station profiles an API key may log to, as Cloudlog lists them
// (index.php/api/station_info/<key>), and what they say about the settings:
// the list shown in the S dialogue and the "Cloudlog check:" line.
#ifndef TARNWICK_INTERNAL_VHG_TCP_VHG_STATION_H_
#define TARNWICK_INTERNAL_VHG_TCP_VHG_STATION_H_

#include <string>
#include <vector>

#include "internal/vhg_tcp/vhg_tcp.h"

namespace tarnwick {

struct StationProfile {
  std::string id;
  std::string name;
  std::string gridsquare;
  std::string callsign;
  bool active = false;
};

// What asking for the station profiles found.
struct StationList {
  enum Kind {
    kListed,         // profiles holds the key's profiles (perhaps none)
    kNoSettings,     // no URL or no API key to ask with
    kBadUrl,         // the URL cannot be used
    kUnreachable,    // name, connection, TLS or time-out failure
    kUntrusted,      // the server's certificate is not trusted or not valid
    kKeyRefused,     // HTTP 401
    kNoList,         // HTTP 404: no Cloudlog here, or one older than the list
    kServerTrouble,  // HTTP 5xx: the server is there, but in trouble
    kNoCloudlog,     // any other answer that is not a list of profiles
  };
  Kind kind = kNoSettings;
  std::vector<StationProfile> profiles;
  // For the failures, why: "HTTP <status>: <reason>" or the transport error,
  // the API key masked.
  std::string detail;
};

// Reads the server's answer to the station list request.
StationList ReadStationAnswer(long status, const std::string& body, const std::string& apiKey);

// Asks the server at cloudlogUrl for apiKey's station profiles, with client's
// time-outs. Never logs.
StationList FetchStationProfiles(HttpClient& client, const std::string& cloudlogUrl,
                                 const std::string& apiKey);

// One profile for the list, e.g. "  1  QQ0QQ  Home (CN85SL), active". Text
// from the server is made safe for the terminal.
std::string ProfileLine(const StationProfile& profile);

// Why the dialogue shows no list, for a line after "Station profiles not
// listed:"; "" when list is a list that holds profiles.
std::string WhyNotListed(const StationList& list);

// What the settings come to, for a line after "Cloudlog check:": that all is
// ready, naming the profile's callsign, or what is wrong.
std::string CheckText(const StationList& list, const std::string& profileId);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TCP_VHG_STATION_H_
