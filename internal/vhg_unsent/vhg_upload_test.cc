/*
 * Runs UploadQso against a loopback server that gives canned answers, then against URLs where no
 * answer can come. For each answer it checks the outcome, the lines written to the log and the
 * request the server received. The second table checks that failures before any answer end as
 * kFailed with a one-line message.
 */
#include "internal/vhg_unsent/vhg_upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_testing/vhg_cloudlog_answers.h"
#include "internal/vhg_testing/vhg_http_server.h"
#include "internal/vhg_testing/vhg_qso_testing.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"

namespace tarnwick {
namespace {

// The upload every record takes (UploadQso): what it sends, how each answer
// ends, and the line that tells it. UploadQso logs the sending, a stored
// record and a duplicate; its callers log the line of every other outcome.
TEST(UploadQsoTest, EachOutcomeAndItsLine) {
  ScratchDir dir("vhg_upload_test");
  const std::filesystem::path log = dir.path() / "Tarnwick.log";
  // The quotes and the line break need escaping in JSON, so the comparison with the parsed body at
  // the end of each case shows that the record arrives unchanged.
  const std::string record = "<call:5>ZZ0ZZ <comment:6>\"hi\"\n. <eor>";

  struct Case {
    const char* name;
    CannedAnswer answer;
    Verdict::Kind result;
    std::string line;  // the line that tells the outcome ("" for none)
  };
  // Status alone does not settle the verdict: the three 401 answers differ only in their reason,
  // and give kSettings twice and kRecordRefused once. A 200 may be a success behind a PHP warning
  // or, when empty, server trouble. The echoed key must come out as ***.
  const Case cases[] = {
      {"created", {201, kCreated}, Verdict::kCreated, ""},
      {"warnings", {200, std::string(kPhpWarning) + kCreated}, Verdict::kCreated, ""},
      {"duplicate",
       {201, kDuplicate},
       Verdict::kDuplicate,
       "Cloudlog already has the record: Date/Time: 2025-04-17 04:34:03 Callsign: zz0zz Band: 20m "
       "Duplicate"},
      {"missing key",
       {401, R"({"status":"failed","reason":"missing api key"})"},
       Verdict::kSettings,
       "Cloudlog refused the record: HTTP 401: missing api key"},
      {"key echoed",
       {401, R"({"status":"failed","reason":"unknown api key cl-SECRET-KEY"})"},
       Verdict::kSettings,
       "Cloudlog refused the record: HTTP 401: unknown api key ***"},
      {"call empty",
       {401, R"({"status":"failed","reason":"QSO Call is empty."})"},
       Verdict::kRecordRefused,
       "Cloudlog refused the record: HTTP 401: QSO Call is empty."},
      {"empty",
       {200, ""},
       Verdict::kServerTrouble,
       "Cloudlog refused the record: HTTP 200: empty answer"},
      {"wrong url",
       {404, kNotFoundPage, "text/html"},
       Verdict::kServerTrouble,
       "Cloudlog refused the record: HTTP 404: 404 Page Not Found 404 Page Not Found The page you "
       "requested was not found."},
  };
  // One client serves all cases, so a request that fails or is refused must not spoil the next
  // one.
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count at one.
    LoopbackServer server;
    server.Answer(c.answer);
    const UploadTarget target{server.Url("/index.php/api/qso"), "cl-SECRET-KEY", "3", ""};
    vhg_logger::Get().Open(log.string());
    const UploadOutcome outcome = UploadQso(client, target, QsoOf(record));
    vhg_logger::Get().Close();
    EXPECT_EQ(outcome.kind, c.result);
    // Joined the way the log joins them, with one space; an empty label counts as no line,
    // whatever text holds.
    EXPECT_EQ(outcome.label.empty() ? "" : outcome.label + " " + outcome.text, c.line);
    std::string logged = ReadAll(log);
    // Searching backwards from position 0 can match only at the start of the log. The expected
    // text stops just before the record's line break.
    EXPECT_EQ(logged.rfind("Sending to CloundLog: <call:5>ZZ0ZZ <comment:6>\"hi\"", 0), 0u)
        << logged;
    if (c.result == Verdict::kCreated) {
      EXPECT_NE(logged.find("\nCloudlog stored the record: ZZ0ZZ\n"), std::string::npos) << logged;
    } else if (c.result == Verdict::kDuplicate) {
      EXPECT_NE(logged.find("\n" + c.line + "\n"), std::string::npos) << logged;
    } else {
      // Exactly one line break means two things here: UploadQso left the outcome's line to its
      // caller, and the break inside the record did not split the log line. It also relies on the
      // log holding this case alone.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }

    std::vector<SeenRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    nlohmann::json sent = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(sent["key"], "cl-SECRET-KEY");
    EXPECT_EQ(sent["station_profile_id"], "3");
    EXPECT_EQ(sent["type"], "adif");
    EXPECT_EQ(sent["string"], record);
  }

  struct Failure {
    std::string url;
    std::string label;
  };
  // The first URL is well formed but nothing listens on its port, so the transport fails. The
  // leading space and the missing scheme are rejected before anything is sent, hence the other
  // label. The last entry ends in a line break, which makes the prefix check cover the whole line.
  const Failure failures[] = {
      {"http://127.0.0.1:" + std::to_string(UnusedPort(SOCK_STREAM)) + "/index.php/api/qso",
       "Error making request: "},
      {" http://127.0.0.1/index.php/api/qso", "Error creating request: "},
      {"127.0.0.1/index.php/api/qso",
       "Error creating request: the Cloudlog URL must start with https:// or http://\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.url);
    const UploadOutcome outcome =
        UploadQso(client, UploadTarget{f.url, "cl-SECRET-KEY", "3", ""}, QsoOf(record));
    EXPECT_EQ(outcome.kind, Verdict::kFailed);
    const std::string line = outcome.label + " " + outcome.text + "\n";
    EXPECT_EQ(line.rfind(f.label, 0), 0u) << line;
    // The only line break is the one added above, so error texts must not bring their own.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
}

}  // namespace
}  // namespace tarnwick
