/*
 * Checks the way from a server's answer to the text a user sees, without any network:
 * ReadStationAnswer gets a status and body directly, and its result is run through ProfileLine or
 * CheckText. That way one table covers both the reading and the escaping. The last test feeds
 * FirstJsonObjectArray cut-off and deeply nested text, since the body of a successful answer goes
 * to it as it came.
 */
#include "internal/vhg_tcp/vhg_station.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/vhg_json/vhg_json_reader.h"

namespace tarnwick {
namespace {

// The second profile varies what the first gives plainly: a number as id, an empty grid square,
// null for active, and a nested member that goes into no profile but that the reader has to get
// past.
const char kTwoProfiles[] =
    R"([{"station_id":"1","station_profile_name":"Home","station_gridsquare":"CN85SL",)"
    R"("station_callsign":"QQ0QQ","station_active":"1"},)"
    R"({"station_id":2,"station_profile_name":"Portable","station_gridsquare":"",)"
    R"("station_callsign":"QQ0QQ/P","station_active":null,"extra":{"a":[1,{"b":2}]}}])";

TEST(ReadStationAnswerTest, ListsOrSaysWhyNot) {
  struct Case {
    std::string name;
    long status;
    std::string body;
    StationList::Kind kind;
    std::vector<std::string> lines;  // ProfileLine of each profile
    std::string detail;
  } cases[] = {
      {"two profiles",
       200,
       kTwoProfiles,
       StationList::kListed,
       {"  1  QQ0QQ  Home (CN85SL), active", "  2  QQ0QQ/P  Portable"},
       ""},
      {"PHP notice before it",
       200,
       std::string("<b>Notice</b>: x [1] in y\n") + kTwoProfiles,
       StationList::kListed,
       {"  1  QQ0QQ  Home (CN85SL), active", "  2  QQ0QQ/P  Portable"},
       ""},
      {"none", 200, " [ ] ", StationList::kListed, {}, ""},
      {"profile without an id left out",
       200,
       R"([{"station_callsign":"X"}])",
       StationList::kListed,
       {},
       ""},
      {"terminal controls escaped",
       200,
       R"([{"station_id":"3","station_profile_name":"\u001b[2J","station_callsign":"A\nB"}])",
       StationList::kListed,
       {"  3  A\\x0aB  \\x1b[2J"},
       ""},
      {"refused key",
       401,
       R"({"status":"failed","reason":"missing or invalid api key"})",
       StationList::kKeyRefused,
       {},
       "HTTP 401: missing or invalid api key"},
      {"HTML 404",
       404,
       "<html><title>404 Page Not Found</title><p>Not here</p></html>",
       StationList::kNoList,
       {},
       "HTTP 404: 404 Page Not Found Not here"},
      {"a web page",
       200,
       "<html><body>It works!</body></html>",
       StationList::kNoCloudlog,
       {},
       "HTTP 200: It works!"},
      {"an object, not a list",
       200,
       R"({"status":"ok"})",
       StationList::kNoCloudlog,
       {},
       "HTTP 200: status ok"},
      {"a list of numbers", 200, "[1,2]", StationList::kNoCloudlog, {}, "HTTP 200: [1,2]"},
      {"cut short",
       200,
       R"([{"station_id":"1"},)",
       StationList::kNoCloudlog,
       {},
       R"(HTTP 200: [{"station_id":"1"},)"},
      {"a list, but an error status", 500, "[]", StationList::kServerTrouble, {}, "HTTP 500: []"},
      {"the key echoed back",
       401,
       R"({"reason":"bad key cl0123456789abcdef"})",
       StationList::kKeyRefused,
       {},
       "HTTP 401: bad key ***"},
  };
  for (const Case& c : cases) {
    // The key is the same for all rows but occurs only in the last one's body, where it must come
    // out as ***.
    StationList list = ReadStationAnswer(c.status, c.body, "cl0123456789abcdef");
    EXPECT_EQ(list.kind, c.kind) << c.name;
    std::vector<std::string> lines;
    for (const StationProfile& profile : list.profiles) lines.push_back(ProfileLine(profile));
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(list.detail, c.detail) << c.name;
  }
}

TEST(ReadStationAnswerTest, CheckTextNamesTheCallsignOrWhatIsWrong) {
  const StationList listed = ReadStationAnswer(200, kTwoProfiles, "k");
  const StationList none = ReadStationAnswer(200, "[]", "k");
  StationList unreachable;
  // Set by hand, since ReadStationAnswer never gives this kind: it means that no answer came at
  // all.
  unreachable.kind = StationList::kUnreachable;
  unreachable.detail = "Could not connect";
  struct Case {
    // Points at the lists above, which several rows share.
    const StationList* list;
    std::string profile;
    std::string text;
  } cases[] = {
      {&listed, "1", "all is ready, station profile 1 is QQ0QQ (Home)"},
      {&listed, "2", "all is ready, station profile 2 is QQ0QQ/P (Portable)"},
      {&listed, "9",
       "station profile id 9 is not one of this API key's: 1 QQ0QQ Home, 2 QQ0QQ/P Portable"},
      {&listed, "",
       "no station profile id is set (use S to set one; this API key's are: 1 QQ0QQ Home, "
       "2 QQ0QQ/P Portable)"},
      {&none, "1", "station profile id 1 is not one of this API key's, which has none"},
      {&unreachable, "1",
       "Cloudlog cannot be reached (Could not connect); QSOs will be kept and sent later"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckText(*c.list, c.profile), c.text) << c.text;
}

TEST(FirstJsonObjectArrayTest, SurvivesAnyPrefix) {
  // Every prefix of a list, so no read can run past the end of the text.
  const std::string text = kTwoProfiles;
  for (size_t length = 0; length <= text.size(); ++length) {
    auto objects = FirstJsonObjectArray(text.substr(0, length));
    // The prefix ending just behind "b":2}] already holds a complete inner array, [1,{"b":2}]. It
    // must not be taken for the list, because its first element is a number and not an object.
    EXPECT_EQ(objects.has_value(), length == text.size()) << length;
  }
  // Deep nesting is refused, not recursed into without end: the outer list
  // is none, and the innermost "[]" is the first list found.
  std::string deep = "[{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  auto deepObjects = FirstJsonObjectArray(deep);
  ASSERT_TRUE(deepObjects.has_value());
  EXPECT_TRUE(deepObjects->empty());
  // 65536 opening brackets and none closed, so there is no list to find from any starting point.
  EXPECT_FALSE(FirstJsonObjectArray(std::string(1 << 16, '[')).has_value());
}

}  // namespace
}  // namespace tarnwick
