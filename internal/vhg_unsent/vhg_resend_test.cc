#include "internal/vhg_unsent/vhg_resend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_testing/vhg_deadline.h"
#include "internal/vhg_testing/vhg_http_server.h"
#include "internal/vhg_testing/vhg_qso_testing.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

// Cloudlog's answer to a NAME longer than its column, as CodeIgniter writes
// it: deprecation notices first, then the uncaught exception.
constexpr char kDeprecation[] =
    "<div style=\"border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;\">\n\n"
    "<h4>A PHP Error was encountered</h4>\n\n<p>Severity: 8192</p>\n"
    "<p>Message:  Creation of dynamic property CI_URI::$config is deprecated</p>\n"
    "<p>Filename: core/URI.php</p>\n<p>Line Number: 101</p>\n\n\n\t<p>Backtrace:</p>\n"
    "\t\t\t<p style=\"margin-left:10px\">\n\t\t\tFile: /var/www/html/index.php<br />\n"
    "\t\t\tLine: 315<br />\n\t\t\tFunction: require_once\t\t\t</p>\n</div>";
constexpr char kException[] =
    "<div style=\"border:1px solid #990000;padding-left:20px;margin:0 0 10px 0;\">\n\n"
    "<h4>An uncaught Exception was encountered</h4>\n\n<p>Type: mysqli_sql_exception</p>\n"
    "<p>Message: Data too long for column 'COL_NAME' at row 1</p>\n"
    "<p>Filename: /var/www/html/system/database/drivers/mysqli/mysqli_driver.php</p>\n"
    "<p>Line Number: 307</p>\n\n\n\t<p>Backtrace:</p>\n</div>";

const CannedAnswer kStored{};
const CannedAnswer kDataTooLong{
    500, std::string(kDeprecation) + kDeprecation + kDeprecation + kException, "text/html"};

std::string Call(const std::string& call) { return "<call:5>" + call + " <mode:3>FT8 <eor>"; }

// Waits up to 20 s, scaled for slow builds (only a hang takes that long),
// for done to hold.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + Within(std::chrono::seconds(20));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::vector<std::string> Kept() {
  std::vector<std::string> records;
  std::string err;
  EXPECT_TRUE(LoadUnsent(&records, &err)) << err;
  return records;
}

// The calls of the records uploaded, in order.
std::vector<std::string> Posted(LoopbackServer& server) {
  std::vector<std::string> calls;
  for (const SeenRequest& request : server.Requests()) {
    if (request.method != "POST") continue;
    const size_t at = request.body.find("<call:5>");
    calls.push_back(at == std::string::npos ? "" : request.body.substr(at + 8, 5));
  }
  return calls;
}

// What a Resender remembers of refused records is bounded: past its
// capacity the oldest goes, and says so once.
TEST(RecordDigestsTest, ForgetsTheOldestPastItsCapacity) {
  RecordDigests digests(3);
  bool forgot = true;
  for (const char* call : {"AA1AA", "BB2BB", "CC3CC"}) {
    EXPECT_TRUE(digests.Insert(Call(call), &forgot));
    EXPECT_FALSE(forgot);
  }
  EXPECT_FALSE(digests.Insert(Call("BB2BB"), &forgot));
  EXPECT_TRUE(digests.Insert(Call("DD4DD"), &forgot));
  EXPECT_TRUE(forgot);
  EXPECT_FALSE(digests.Contains(Call("AA1AA")));
  for (const char* call : {"BB2BB", "CC3CC", "DD4DD"}) EXPECT_TRUE(digests.Contains(Call(call)));
  digests.Erase(Call("CC3CC"));
  EXPECT_FALSE(digests.Contains(Call("CC3CC")));
  EXPECT_TRUE(digests.Insert(Call("EE5EE"), &forgot));
  EXPECT_FALSE(forgot);  // room left by the erased one
  EXPECT_FALSE(digests.Contains(Call("AA1AA")));
}

class ResendTest : public ::testing::Test {
 protected:
  void SetUp() override { vhg_logger::Get().Open((dir_.path() / "Tarnwick.log").string()); }
  void TearDown() override { vhg_logger::Get().Close(); }

  static void Keep(const std::vector<std::string>& calls) {
    for (const std::string& call : calls) ASSERT_TRUE(SaveUnsent(QsoOf(Call(call))));
  }
  std::string Log() const { return ReadAll(dir_.path() / "Tarnwick.log"); }
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  ScratchDir dir_{"vhg_resend_test", true};
};

// A record that draws a 5xx while the others are stored is set aside: told
// once, left alone by the passes that deliveries wake, and tried again by
// the next full pass.
TEST_F(ResendTest, ARecordTheServerCannotStoreIsSetAsideAndHoldsBackNoOther) {
  Keep({"BAD01", "BAD02", "GD001", "GD002"});
  LoopbackServer server;
  for (const CannedAnswer& answer : {kDataTooLong, kDataTooLong, kStored}) server.Answer(answer);
  {
    Resender resender(MakeUploadTarget(server.Url("/"), "cl-SECRET-KEY", "1"),
                      std::chrono::hours(1));
    resender.Start();
    ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 1; })) << Log();
    EXPECT_EQ(Kept(), (std::vector<std::string>{Call("BAD01"), Call("BAD02")}));
    EXPECT_EQ(Posted(server), (std::vector<std::string>{"BAD01", "BAD02", "GD001", "GD002"}));
    EXPECT_EQ(LogCount("Resend pass: tried 4, delivered 2, refused 0, left 2"), 1u) << Log();
    const std::string outage =
        "Cloudlog could not store the record now (HTTP 500: mysqli_sql_exception: Data too long "
        "for column 'COL_NAME' at row 1)";
    EXPECT_EQ(LogCount(outage), 2u) << Log();
    EXPECT_EQ(LogCount("Cloudlog could not store this record; kept, tried again in 5 minutes: "
                       "BAD01 FT8 (HTTP 500: mysqli_sql_exception"),
              1u)
        << Log();

    // A record kept since is due: the woken pass tries it alone.
    Keep({"NEW01"});
    resender.Wake();
    ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 2; })) << Log();
    EXPECT_EQ(Posted(server).back(), "NEW01");
    EXPECT_EQ(server.Requests().size(), 5u);
    EXPECT_EQ(LogCount("Resend pass: tried 1, delivered 1, refused 0, left 2"), 1u) << Log();
    resender.Stop();
  }

  // The full passes try the records set aside: at once when started, then
  // each interval.
  LoopbackServer later;
  for (const CannedAnswer& answer : {kDataTooLong, kStored}) later.Answer(answer);
  Keep({"GD003"});
  Resender resender(MakeUploadTarget(later.Url("/"), "cl-SECRET-KEY", "1"), milliseconds(200));
  resender.Start();
  ASSERT_TRUE(Eventually([&] { return Kept().empty(); })) << Log();
  EXPECT_EQ(Posted(later), (std::vector<std::string>{"BAD01", "BAD02", "GD003", "BAD01"}));
  EXPECT_EQ(LogCount("tried again in 5 minutes: BAD01"), 2u) << Log();  // once per start
}

// Asks without a record how many requests the server saw of each method.
size_t Gets(LoopbackServer& server) {
  size_t gets = 0;
  for (const SeenRequest& request : server.Requests()) gets += request.method == "GET";
  return gets;
}

// Three failures in a row, a 5xx or no answer, with a server that answers
// the question (the key's station list) no better, end a pass that stored
// nothing; what it did not store stays due, so a delivery wakes a pass.
TEST_F(ResendTest, ThreeFailuresInARowEndThePass) {
  Keep({"OUT01", "OUT02", "OUT03", "OUT04"});
  LoopbackServer server;
  server.Answer({502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"});
  Resender resender(MakeUploadTarget(server.Url("/"), "cl-SECRET-KEY", "1"), std::chrono::hours(1));
  resender.Start();
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 1; })) << Log();
  EXPECT_EQ(LogCount("Resend pass: tried 3, delivered 0, refused 0, left 4"), 1u) << Log();
  EXPECT_EQ(LogCount("Cloudlog could not store the record now (HTTP 502: 502 Bad Gateway)"), 3u);
  EXPECT_EQ(LogCount("kept, tried again in 5 minutes"), 0u);
  EXPECT_EQ(Kept().size(), 4u);

  EXPECT_EQ(Gets(server), 1u);

  resender.Wake();
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 2; })) << Log();
  EXPECT_EQ(Posted(server).size(), 6u);
  EXPECT_EQ(Gets(server), 2u);
}

// Three records the server cannot store at the head of the file hold back
// none behind them: the server answers the question after them, so they are
// set aside and the pass goes on, also when the logbook is a Cloudlog older
// than the station list (a 404).
TEST_F(ResendTest, ARunOfRecordsTheServerCannotStoreHoldsBackNoOther) {
  const CannedAnswer stationList{
      200, R"([{"station_id":"1","station_profile_name":"Home","station_gridsquare":"CN85SL",)"
           R"("station_callsign":"QQ0QQ","station_active":"1"}])"};
  const CannedAnswer noList{404, "<html><body>404 Page Not Found</body></html>", "text/html"};
  for (const CannedAnswer& question : {stationList, noList}) {
    SCOPED_TRACE(question.status);
    std::filesystem::remove(kUnsentFileName);
    Keep({"BAD01", "BAD02", "BAD03"});
    Keep(
        {"GD000", "GD001", "GD002", "GD003", "GD004", "GD005", "GD006", "GD007", "GD008", "GD009"});
    LoopbackServer server;
    for (const CannedAnswer& answer :
         {kDataTooLong, kDataTooLong, kDataTooLong, question, kStored}) {
      server.Answer(answer);
    }
    const size_t passes = LogCount("Resend pass:");
    Resender resender(MakeUploadTarget(server.Url("/"), "cl-SECRET-KEY", "1"),
                      std::chrono::hours(1));
    resender.Start();
    ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == passes + 1; })) << Log();
    EXPECT_EQ(Kept(), (std::vector<std::string>{Call("BAD01"), Call("BAD02"), Call("BAD03")}));
    EXPECT_EQ(Gets(server), 1u);
    EXPECT_EQ(server.Requests()[3].target, "/index.php/api/station_info/cl-SECRET-KEY");
    EXPECT_EQ(LogCount("Resend pass: tried 13, delivered 10, refused 0, left 3"), passes + 1)
        << Log();
    resender.Stop();
  }
}

// Records set aside that fail again at a full pass do not count towards
// the failures that end it: the records behind them are still tried.
TEST_F(ResendTest, RecordsSetAsideDoNotEndAFullPass) {
  Keep({"BAD01", "GD001", "BAD02", "BAD03"});
  LoopbackServer server;
  for (const CannedAnswer& answer : {kDataTooLong, kStored, kDataTooLong, kDataTooLong,
                                     kDataTooLong, kDataTooLong, kDataTooLong, kStored}) {
    server.Answer(answer);
  }
  Resender resender(MakeUploadTarget(server.Url("/"), "cl-SECRET-KEY", "1"),
                    std::chrono::seconds(2));
  resender.Start();
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 1; })) << Log();
  EXPECT_EQ(LogCount("kept, tried again in 5 minutes"), 3u) << Log();
  Keep({"GD002"});  // no wake: the next full pass finds it
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 2; })) << Log();
  EXPECT_EQ(LogCount("Resend pass: tried 4, delivered 1, refused 0, left 3"), 2u) << Log();
  EXPECT_EQ(Posted(server), (std::vector<std::string>{"BAD01", "GD001", "BAD02", "BAD03", "BAD01",
                                                      "BAD02", "BAD03", "GD002"}));
  EXPECT_EQ(LogCount("kept, tried again in 5 minutes"), 3u) << Log();
}

// A fresh record the server could not store is kept; the pass that the next
// delivery wakes tries it once, and then sets it aside: the server has just
// stored a record, so it would fail again at every delivery.
TEST_F(ResendTest, AWokenPassSetsAsideARecordThatDrawsA5xx) {
  Keep({"BAD01"});
  LoopbackServer server;
  for (const CannedAnswer& answer : {kDataTooLong, kDataTooLong, kStored}) server.Answer(answer);
  Resender resender(MakeUploadTarget(server.Url("/"), "cl-SECRET-KEY", "1"), std::chrono::hours(1));
  resender.Start();
  // Nothing stored in the first pass: an outage, and the record stays due.
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 1; })) << Log();
  EXPECT_EQ(LogCount("kept, tried again in 5 minutes"), 0u);

  resender.Wake();
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 2; })) << Log();
  EXPECT_EQ(LogCount("kept, tried again in 5 minutes: BAD01"), 1u) << Log();

  // Set aside, it is no longer due; a record kept since is, alone.
  resender.Wake();
  Keep({"NEW01"});
  resender.Wake();
  ASSERT_TRUE(Eventually([&] { return LogCount("Resend pass:") == 3; })) << Log();
  EXPECT_EQ(Posted(server), (std::vector<std::string>{"BAD01", "BAD01", "NEW01"}));
  EXPECT_EQ(Kept(), std::vector<std::string>{Call("BAD01")});
}

}  // namespace
}  // namespace tarnwick
