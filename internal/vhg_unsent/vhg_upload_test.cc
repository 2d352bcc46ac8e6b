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
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"

namespace tarnwick {
namespace {

TEST(SendADI2CloudlogTest, EachOutcomeAndItsLogLine) {
  ScratchDir dir("vhg_upload_test");
  const std::filesystem::path log = dir.path() / "Tarnwick.log";
  const Payload payload = {{"key", "cl-SECRET-KEY"},
                           {"station_profile_id", "3"},
                           {"type", "adif"},
                           {"string", "<call:5>ZZ0ZZ <comment:6>\"hi\"\n. <eor>"}};

  struct Case {
    const char* name;
    CannedAnswer answer;
    Verdict::Kind result;
    std::string logged;  // the file's lines for this upload
  };
  const Case cases[] = {
      {"created", {201, kCreated}, Verdict::kCreated, ""},
      {"warnings", {200, std::string(kPhpWarning) + kCreated}, Verdict::kCreated, ""},
      {"duplicate",
       {201, kDuplicate},
       Verdict::kDuplicate,
       "Cloudlog already has the record: Date/Time: 2025-04-17 04:34:03 Callsign: zz0zz Band: 20m "
       "Duplicate\n"},
      {"missing key",
       {401, R"({"status":"failed","reason":"missing api key"})"},
       Verdict::kSettings,
       "Cloudlog refused the record: HTTP 401: missing api key\n"},
      {"key echoed",
       {401, R"({"status":"failed","reason":"unknown api key cl-SECRET-KEY"})"},
       Verdict::kSettings,
       "Cloudlog refused the record: HTTP 401: unknown api key ***\n"},
      {"call empty",
       {401, R"({"status":"failed","reason":"QSO Call is empty."})"},
       Verdict::kRecordRefused,
       "Cloudlog refused the record: HTTP 401: QSO Call is empty.\n"},
      {"empty",
       {200, ""},
       Verdict::kServerTrouble,
       "Cloudlog refused the record: HTTP 200: empty answer\n"},
      {"wrong url",
       {404, kNotFoundPage, "text/html"},
       Verdict::kServerTrouble,
       "Cloudlog refused the record: HTTP 404: 404 Page Not Found 404 Page Not Found The page you "
       "requested was not found.\n"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.Answer(c.answer);
    vhg_logger::Get().Open(log.string());
    EXPECT_EQ(SendADI2Cloudlog(client, server.Url("/index.php/api/qso"), payload), c.result);
    vhg_logger::Get().Close();
    EXPECT_EQ(ReadAll(log), c.logged);

    std::vector<SeenRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    nlohmann::json sent = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(sent["key"], "cl-SECRET-KEY");
    EXPECT_EQ(sent["station_profile_id"], "3");
    EXPECT_EQ(sent["type"], "adif");
    EXPECT_EQ(sent["string"], payload.at("string"));
  }

  struct Failure {
    std::string url;
    std::string label;
  };
  const Failure failures[] = {
      {"http://127.0.0.1:" + std::to_string(UnusedPort(SOCK_STREAM)) + "/index.php/api/qso",
       "Error making request: "},
      {" http://127.0.0.1/index.php/api/qso", "Error creating request: "},
      {"127.0.0.1/index.php/api/qso", "Error making request: unsupported protocol scheme \"\"\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.url);
    vhg_logger::Get().Open(log.string());
    EXPECT_EQ(SendADI2Cloudlog(client, f.url, payload), Verdict::kFailed);
    vhg_logger::Get().Close();
    std::string logged = ReadAll(log);
    EXPECT_EQ(logged.rfind(f.label, 0), 0u) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

}  // namespace
}  // namespace tarnwick
