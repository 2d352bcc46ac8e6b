/*
 * Pins down how ClassifyAnswer turns an HTTP status and body into a Verdict. Tables of sample
 * answers give the exact kind and message for the known ones, and for odd ones only that they are
 * neither stored nor a duplicate. That second rule matters most: a record wrongly taken as
 * delivered would be lost, while one wrongly kept is only sent again. The remaining tests hold the
 * message to its limits: at most 200 bytes, no API key left in it, no UTF-8 character cut in half,
 * even for broken or random bodies.
 */
#include "internal/vhg_tcp/vhg_answer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/vhg_testing/vhg_cloudlog_answers.h"

namespace tarnwick {
namespace {

TEST(ClassifyAnswerTest, TheKeyIsMaskedBeforeTheCut) {
  const std::string key = "cl0123456789abcdef";
  // The key straddles byte 200 of the message: masked whole, none of it left.
  for (size_t before : {180u, 185u, 190u, 195u}) {
    // The prefix "HTTP 401: " takes 10 bytes, so before - 10 letters put the 18-byte key at offset
    // before. At 190 a cut made before the masking would leave the key's first 10 bytes, which no
    // longer match the secret.
    const std::string reason = std::string(before - 10, 'r') + key + " tail";
    Verdict verdict = ClassifyAnswer(401, R"({"status":"failed","reason":")" + reason + "\"}", key);
    EXPECT_EQ(verdict.message.find("cl"), std::string::npos) << verdict.message;
    // Only this case is compared exactly: 180 bytes, then "***" and " tail", 188 in all and so
    // uncut. At 195 the masked text comes to 203 bytes and is cut itself.
    if (before == 180u) {
      EXPECT_EQ(verdict.message.substr(180, 8), "*** tail") << verdict.message;
    }
    EXPECT_LE(verdict.message.size(), 200u);
  }
  // A duplicate's message has no "HTTP <status>: " prefix, but the key must be masked in it as
  // well.
  Verdict duplicate =
      ClassifyAnswer(400, R"({"status":"abort","messages":["Duplicate for )" + key + "\"]}", key);
  EXPECT_EQ(duplicate.message, "Duplicate for ***");
}

// What a real Cloudlog 2.8.16 and a real Wavelog 2.0.5 answered, byte for
// byte but for the record's text.
const char kRecordEcho[] = R"("string":"<call:5>ZZ0ZZ <station_callsign:7>QQ0QQ\/P <eor>")";
const std::string kCloudlogStored = std::string(R"({"status":"created","type":"adif",)") +
                                    kRecordEcho + R"(,"imported_count":1,"messages":[]})";
// The status is "created" here too, so the count of 0 and the message are what tell this from a
// stored record. The two spaces, the \/ and the <br> are there to be cleaned: the expected message
// has one space, plain slashes and no tag.
const std::string kCloudlogDuplicate =
    std::string(R"({"status":"created","type":"adif",)") + kRecordEcho +
    R"(,"imported_count":0,"messages":["Date\/Time: 2025-04-17 04:34:03 Callsign: ZZ0ZZ )"
    R"(Band: 20m  Duplicate<br>"]})";
// The empty string in messages is part of a good answer and must not be taken for a reason to
// refuse.
const std::string kWavelogStored = std::string(R"({"status":"created","type":"adif",)") +
                                   kRecordEcho +
                                   R"(,"adif_count":1,"adif_errors":0,"messages":[""]})";
// Differs from the stored answer only in adif_count: no error is reported, yet nothing was stored,
// so it must come out as kRecordRefused.
const std::string kWavelogNothingStored = std::string(R"({"status":"created","type":"adif",)") +
                                          kRecordEcho +
                                          R"(,"adif_count":0,"adif_errors":0,"messages":[""]})";
// message goes into the JSON text unchanged, so the caller must already have escaped any quote in
// it. It comes second, behind an empty one, so a reader that looked at the first message only
// would miss it.
std::string WavelogAbort(const std::string& message) {
  return std::string(R"({"status":"abort","type":"adif",)") + kRecordEcho +
         R"(,"adif_count":1,"adif_errors":1,"messages":["",")" + message + R"("]})";
}
// Has "Duplicate" in a 500 page: the word alone must not turn a server error into a delivered
// record.
const char kDatabaseError[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>Database Error</title>\n</head>\n"
    "<body>\n\t<div id=\"container\">\n\t\t<h1>A Database Error Occurred</h1>\n"
    "\t\t<p>Error Number: 1062</p><p>Duplicate entry '4711' for key 'PRIMARY'</p></div>\n"
    "</body>\n</html>";

TEST(ClassifyAnswerTest, ReadsWhatTheServerSaid) {
  struct Case {
    long status;
    std::string body;
    Verdict::Kind kind;
    // Left empty for the Verdict::kCreated rows, where the loop does not compare it.
    std::string message;
  };
  const std::string duplicateText =
      "Date/Time: 2025-04-17 04:34:03 Callsign: zz0zz Band: 20m Duplicate";
  // Unqualified kCreated and kDuplicate are sample answers; with Verdict:: in front the same names
  // are the expected kinds. The 401 rows show that the status alone does not decide: it gives
  // kSettings for a key or station id, kRecordRefused for a callsign that does not match, and
  // kServerTrouble for a page that is not the API's JSON. Likewise kCloudlogDuplicate is a
  // duplicate with 201 but server trouble with 500.
  const Case cases[] = {
      // Stored.
      {201, kCloudlogStored, Verdict::kCreated, ""},
      {201, std::string(kPhpWarning) + kPhpWarning + kCloudlogStored, Verdict::kCreated, ""},
      {201, kWavelogStored, Verdict::kCreated, ""},
      {200, std::string(kPhpWarning) + kCreated, Verdict::kCreated, ""},
      {201, std::string(kCreated) + "\n", Verdict::kCreated, ""},
      {201, R"({"status":"created"})", Verdict::kCreated, ""},
      {201, R"({"status":"created","imported_count":"1","messages":[]})", Verdict::kCreated, ""},
      {201, kCompatibleCreated, Verdict::kCreated, ""},
      // Already in the logbook.
      {201, kCloudlogDuplicate, Verdict::kDuplicate,
       "Date/Time: 2025-04-17 04:34:03 Callsign: ZZ0ZZ Band: 20m Duplicate"},
      {201, kDuplicate, Verdict::kDuplicate, duplicateText},
      {200, std::string(kPhpWarning) + kDuplicate, Verdict::kDuplicate, duplicateText},
      {400, WavelogAbort(R"(Date\/Time: 2025-04-17 04:34:03 Duplicate for QQ0QQ<br><br\/>)"),
       Verdict::kDuplicate, "Date/Time: 2025-04-17 04:34:03 Duplicate for QQ0QQ"},
      {400, kCompatibleAbortDuplicate, Verdict::kDuplicate, "Duplicate for ZZ0ZZ on 20m FT8"},
      // The settings.
      {401, R"({"status":"failed","reason":"missing api key"})", Verdict::kSettings,
       "HTTP 401: missing api key"},
      {401, R"({"status":"failed","reason":"missing or wrong api key"})", Verdict::kSettings,
       "HTTP 401: missing or wrong api key"},
      {401, R"({"status":"failed","reason":"station id does not belong to the API key owner."})",
       Verdict::kSettings, "HTTP 401: station id does not belong to the API key owner."},
      {401, R"({"status":"failed","reason":"Missing API Key"})", Verdict::kSettings,
       "HTTP 401: Missing API Key"},
      // The record itself.
      {401,
       R"({"status":"failed","reason":"station callsign does not match station callsign in )"
       R"(station profile."})",
       Verdict::kRecordRefused,
       "HTTP 401: station callsign does not match station callsign in station profile."},
      {400,
       WavelogAbort(R"(Wrong station callsign <b>\"QQ0QQ\/P\"<\/b> while importing QSO with )"
                    R"(ZZ0ZZ for station profile QQ0QQ : SKIPPED<br>)"),
       Verdict::kRecordRefused,
       "HTTP 400: Wrong station callsign \"QQ0QQ/P\" while importing QSO with ZZ0ZZ for station "
       "profile QQ0QQ : SKIPPED"},
      {401, R"({"status":"failed","reason":"QSO Call is empty."})", Verdict::kRecordRefused,
       "HTTP 401: QSO Call is empty."},
      {201, kWavelogNothingStored, Verdict::kRecordRefused,
       "HTTP 201: Cloudlog stored nothing (status created, adif_count 0, adif_errors 0)"},
      {201, kNothingImported, Verdict::kRecordRefused,
       "HTTP 201: Cloudlog stored nothing (status created, imported_count 0)"},
      // Translated, the duplicate is not recognised: kept, never dropped.
      {400, WavelogAbort(R"(Date\/Time: 2025-04-17 04:34:03 Doublette zu QQ0QQ<br><br\/>)"),
       Verdict::kRecordRefused, "HTTP 400: Date/Time: 2025-04-17 04:34:03 Doublette zu QQ0QQ"},
      {400, kCompatibleAbortError, Verdict::kRecordRefused, "HTTP 400: Invalid band 21m"},
      {201, R"({"status":"created","adif_errors":2})", Verdict::kRecordRefused,
       "HTTP 201: Cloudlog stored nothing (status created, adif_errors 2)"},
      // The last object counts, not an earlier one in front of it.
      {201, std::string(kCreated) + R"({"status":"failed","reason":"late"})",
       Verdict::kRecordRefused, "HTTP 201: late"},
      // Server trouble: never a duplicate, whatever the text.
      {500, "", Verdict::kServerTrouble, "HTTP 500: empty answer"},
      {500, kDatabaseError, Verdict::kServerTrouble,
       "HTTP 500: Database Error A Database Error Occurred Error Number: 1062 Duplicate entry "
       "'4711' for key 'PRIMARY'"},
      {500, kCloudlogDuplicate, Verdict::kServerTrouble,
       "HTTP 500: Date/Time: 2025-04-17 04:34:03 Callsign: ZZ0ZZ Band: 20m Duplicate"},
      {500, kCreated, Verdict::kServerTrouble, "HTTP 500: status created, imported_count 1"},
      {200, "", Verdict::kServerTrouble, "HTTP 200: empty answer"},
      {200, " \r\n", Verdict::kServerTrouble, "HTTP 200: empty answer"},
      {404, kNotFoundPage, Verdict::kServerTrouble,
       "HTTP 404: 404 Page Not Found 404 Page Not Found The page you requested was not found."},
      {405, kMethodNotAllowedPage, Verdict::kServerTrouble,
       "HTTP 405: 405 Not Allowed 405 Not Allowed nginx"},
      {302, "", Verdict::kServerTrouble, "HTTP 302: empty answer"},
      {301, R"({"status":"created"})", Verdict::kServerTrouble, "HTTP 301: status created"},
      {401, "<html><body>401 Authorization Required</body></html>", Verdict::kServerTrouble,
       "HTTP 401: 401 Authorization Required"},
      {200, "<p>Fatal error: Allowed memory size exhausted</p>", Verdict::kServerTrouble,
       "HTTP 200: Fatal error: Allowed memory size exhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Verdict verdict = ClassifyAnswer(c.status, c.body);
    EXPECT_EQ(verdict.kind, c.kind);
    if (c.kind != Verdict::kCreated) {
      EXPECT_EQ(verdict.message, c.message);
    }
  }
}

// Odd answers: none may count as stored or as a duplicate, so the record is
// kept (a harmless duplicate later at worst, never a lost QSO).
TEST(ClassifyAnswerTest, OddAnswersKeepTheRecord) {
  // Carries its own quotation marks, so it goes into a messages array as a whole JSON string. It
  // is in the valid duplicate form on purpose: a row using it must be refused for another reason,
  // such as a status named twice, "failed", or a count of "nan".
  const std::string cloudlogDuplicateMessage =
      R"("Date\/Time: 2025-04-17 04:34:03 Callsign: ZZ0ZZ Band: 20m  Duplicate<br>")";
  // The count rows show the strict reading: " 1", "1.0", "-1", 0.5 and null are no counts, and a
  // bad adif_errors spoils an answer whose imported_count is 1. Status is compared with its case,
  // so "Created" is refused. The row with {"status":"created"} escaped inside a reason checks that
  // text within a string is not taken for the answer.
  const std::pair<long, std::string> answers[] = {
      // Counts that say nothing was stored, or are no counts.
      {201, R"({"status":"created","adif_count":1,"adif_errors":1,"messages":[]})"},
      {201, R"({"status":"created","imported_count":"0"})"},
      {201, R"({"status":"created","imported_count":-1})"},
      {201, R"({"status":"created","imported_count":"nan"})"},
      {201, R"({"status":"created","imported_count":0.5})"},
      {201, R"({"status":"created","imported_count":null})"},
      {201, R"({"status":"created","imported_count":[0]})"},
      {201, R"({"status":"created","imported_count":{"n":0}})"},
      {201, R"({"status":"created","imported_count":"-1"})"},
      {201, R"({"status":"created","imported_count":" 1"})"},
      {201, R"({"status":"created","imported_count":"1.0"})"},
      {201, R"({"status":"created","imported_count":1.5})"},
      {201, R"({"status":"created","imported_count":1,"adif_errors":null})"},
      {201, R"({"status":"Created","imported_count":0})"},
      {201, R"({"status":"Created","imported_count":1})"},
      // Failed, however it is wrapped.
      {200, std::string(kPhpWarning) + R"({"status":"failed","reason":"bad"})"},
      {200, std::string(kCreated) + R"({"status":"failed","reason":"db error"})"},
      {200, R"({"status":"failed","reason":"{\"status\":\"created\"}"})"},
      {200, R"("{\"status\":\"created\",\"imported_count\":1}")"},
      // A status or count named twice.
      {200, R"({"status":"created","imported_count":1,"status":"failed"})"},
      {200, R"({"status":"failed","imported_count":0,"status":"created"})"},
      {200, R"({"status":"created","imported_count":1,"imported_count":0})"},
      {201, R"({"status":"created","status":"created","imported_count":0,"messages":[)" +
                cloudlogDuplicateMessage + "]}"},
      // Not the API's answer at all.
      {401, "<html><body><h1>Missing api key at proxy</h1></body></html>"},
      {401, R"({"error":"api key invalid"})"},
      {200, ""},
      {204, ""},
      {200, R"({"status":"created","imported_count":1)"},
      // "duplicate" in words that are not the servers' duplicate.
      {400, R"({"status":"abort","messages":["","Wrong station callsign <b>QQ9QQ<\/b> while )"
            R"(importing QSO with DUPLICATE for <b>QQ0QQ<\/b>: SKIPPED"]})"},
      {400, R"({"status":"abort","messages":["Duplicate for QQ0QQ","Wrong station callsign: )"
            R"(SKIPPED"]})"},
      {200,
       R"({"status":"failed","reason":"insert failed","messages":["ERROR: duplicate key value )"
       R"(violates unique constraint"]})"},
      {200, R"({"status":"failed","messages":[)" + cloudlogDuplicateMessage + "]}"},
      {400, R"({"status":"failed","messages":["Duplicate for QQ0QQ"]})"},
      {200, R"({"status":"abort","messages":["Duplicate for QQ0QQ"]})"},
      {201, R"({"status":"created","imported_count":0,"messages":["Duplicate entry '4711' for key )"
            R"('PRIMARY'"]})"},
      {201, R"({"status":"created","imported_count":0,"messages":["Not a Duplicate yet"]})"},
      {201, R"({"status":"created","imported_count":0,"messages":["NotDuplicate"]})"},
      {400, R"({"status":"abort","messages":["Duplicate for <b><\/b>"]})"},
      {201, R"({"status":"created","imported_count":"nan","messages":[)" +
                cloudlogDuplicateMessage + "]}"},
      {400, R"({"status":"abort","adif_errors":[1],"messages":["Duplicate for QQ0QQ"]})"},
  };
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(std::to_string(status) + " " + body);
    const Verdict verdict = ClassifyAnswer(status, body);
    EXPECT_NE(verdict.kind, Verdict::kCreated);
    EXPECT_NE(verdict.kind, Verdict::kDuplicate);
    // rfind from position 0 can match only at the start, so this is a prefix test. A duplicate's
    // message carries no such prefix.
    EXPECT_EQ(verdict.message.rfind("HTTP " + std::to_string(status) + ": ", 0), 0u)
        << verdict.message;
  }
  // Said once and in the servers' form, the same answers are read as meant.
  EXPECT_EQ(ClassifyAnswer(201, R"({"status":"created","imported_count":"12"})").kind,
            Verdict::kCreated);
  EXPECT_EQ(ClassifyAnswer(201, R"({"status":"created","imported_count":0,"messages":[)" +
                                    cloudlogDuplicateMessage + "]}")
                .kind,
            Verdict::kDuplicate);
  // The repeated status is reported instead of either value, so the message shows why an answer
  // with "created" and a count of 1 was refused.
  EXPECT_EQ(
      ClassifyAnswer(200, R"({"status":"created","imported_count":1,"status":"failed"})").message,
      "HTTP 200: the answer names its status twice");
  // A count that is present but unreadable is named as such; a missing one is no fault, as
  // {"status":"created"} alone counts as stored.
  EXPECT_EQ(ClassifyAnswer(201, R"({"status":"created","imported_count":null})").message,
            "HTTP 201: Cloudlog stored nothing (status created, imported_count that is no count)");
}

TEST(ClassifyAnswerTest, LongExplanationsAreCutToTwoHundredBytes) {
  const std::string reason(300, 'r');
  Verdict verdict = ClassifyAnswer(401, R"({"status":"failed","reason":")" + reason + "\"}");
  // The prefix and 300 letters make 310 bytes. One-byte letters let the cut use the whole limit,
  // so the size is exactly 200 and not just below.
  EXPECT_EQ(verdict.message.size(), 200u);
  EXPECT_EQ(verdict.message.rfind("HTTP 401: rrr", 0), 0u);

  // Not inside a UTF-8 sequence: "é" is two bytes.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";
  verdict = ClassifyAnswer(404, "<p>" + accented + "</p>");
  EXPECT_LE(verdict.message.size(), 200u);
  // The last 3 bytes are taken to be the mark of the cut. Of 200 bytes, 10 go to the prefix and 3
  // to the mark, which leaves 187: an odd number, so the text has to stop at 186 or less to end on
  // a whole character.
  std::string body = verdict.message.substr(0, verdict.message.size() - 3);
  EXPECT_EQ((body.size() - std::string("HTTP 404: ").size()) % 2, 0u) << verdict.message;
}

TEST(ClassifyAnswerTest, SurvivesAnyBytes) {
  // Every cut of a stored answer: only the complete object means stored.
  const std::string answer = std::string(kPhpWarning) + kCreated;
  // Runs up to and including the full length, the one case that must be kCreated. An answer that
  // merely lost its closing brace must not pass, since the part cut off could have changed the
  // meaning.
  for (size_t length = 0; length <= answer.size(); ++length) {
    Verdict verdict = ClassifyAnswer(201, answer.substr(0, length));
    EXPECT_EQ(verdict.kind == Verdict::kCreated, length == answer.size()) << length;
    EXPECT_LE(verdict.message.size(), 200u);
  }
  // The deep nestings would exhaust the stack of a reader that recursed without a limit. Others
  // break off within an escape, a number or a comment, where a reader might look past the end. The
  // last needs its length of 21, because a string built from the literal alone would stop at the
  // NUL byte after "cre".
  const std::string hostile[] = {
      std::string(100000, '{'),
      std::string(100000, '['),
      "{\"a\":" + std::string(100000, '['),
      "{\"status\":\"created\",\"messages\":[\"\\u",
      "{\"status\":\"created\",\"messages\":[\"\\ud800\\u\"]}",
      "{\"status\":\"created\",\"imported_count\":1e}",
      "{\"status\":\"created\",\"x\":-}",
      "<script>{\"status\":\"created\"",
      "<!-- never closed",
      std::string("{\"status\":\"cre\0ated\"}", 21),
  };
  for (const std::string& body : hostile) {
    Verdict verdict = ClassifyAnswer(200, body);
    EXPECT_NE(verdict.kind, Verdict::kCreated) << body.substr(0, 60);
    EXPECT_LE(verdict.message.size(), 200u);
  }
  // The fixed seed gives the same 2000 bodies in every run, so a failure can be repeated.
  std::mt19937 random(5);
  for (int round = 0; round < 2000; ++round) {
    std::string body(random() % 300, '\0');
    const char alphabet[] = "{}[]\":,\\u0123456789abcdef-e.<>/!tnul rs";
    // The - 1 keeps the literal's closing NUL out of the draw.
    for (char& c : body) c = alphabet[random() % (sizeof alphabet - 1)];
    // Random text has no expected kind, so only the length is checked, and that the call returns
    // at all.
    EXPECT_LE(ClassifyAnswer(200, body).message.size(), 200u);
  }
}

}  // namespace
}  // namespace tarnwick
