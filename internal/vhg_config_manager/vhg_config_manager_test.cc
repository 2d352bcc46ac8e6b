/*
 * Checks how tarnwick.ini is parsed, merged and saved, from the client table and port parsing up
 * to whole files on disk. The table tests feed text to a parser and compare the resulting record
 * field by field, while the ConfigFileTest cases save and read real files in a scratch directory.
 * The tests share process-wide state: standard output, the working directory and
 * TARNWICK_CIPHER_KEY. A log check therefore starts its capture before the call it watches and
 * takes the text after it, and the fixture puts the cipher key setting back when a test ends.
 */
#include "internal/vhg_config_manager/vhg_config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/vhg_config_manager/vhg_crypt.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_testing/vhg_test_platform.h"
#include "internal/vhg_testing/vhg_test_seal.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();

// A failure to open is recorded without ending the test, so the caller then goes on with whatever
// decrypt left in plain, normally an empty string.
std::string Open(const std::string& sealed, const std::string& key = kDefaultCipherKey) {
  std::string plain;
  std::string err;
  EXPECT_TRUE(decrypt(sealed, key, &plain, &err)) << err;
  return plain;
}

// Binary mode keeps "\r\n" and "\n" on disk exactly as given, which the CRLF cases depend on. The
// temporary stream closes at the end of the statement, so the file is complete when this returns.
void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything the test wrote on standard output meanwhile (the activity log,
// which the console's own thread writes: waited for at both ends).
class CapturedLog {
 public:
  CapturedLog() {
    // Lines still queued from earlier work must be out before the capture starts, or they would be
    // counted as this test's output.
    vhg_logger::Get().FlushConsole();
    ::testing::internal::CaptureStdout();
  }
  // Ends the capture when a test never asked for the text. GoogleTest allows one stdout capture at
  // a time, so one left running would break the next CapturedLog.
  ~CapturedLog() {
    if (!taken_) Take();
  }
  std::string Take() {
    // Marked first so that the destructor does not end the same capture a second time. Call Take
    // once per object.
    taken_ = true;
    // Waits for the console thread to write what is queued; without this the last lines could miss
    // the capture.
    vhg_logger::Get().FlushConsole();
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  // True once the capture has ended, whether through a test or the destructor.
  bool taken_ = false;
};

// Counts line feeds, so an unterminated last line is not counted.
size_t CountLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Compares the settings and the unopened key, but not the notes on ignored lines, which have tests
// of their own. The where text names the table case in a failure message.
void ExpectSameRecord(const vhg_config_manager& got, const vhg_config_manager& want,
                      const std::string& where) {
  EXPECT_EQ(got.Cloudlog_url, want.Cloudlog_url) << where;
  EXPECT_EQ(got.Cloudlog_api_key, want.Cloudlog_api_key) << where;
  EXPECT_EQ(got.Station_profile_id, want.Station_profile_id) << where;
  EXPECT_EQ(got.PortOf("WSJTX"), want.PortOf("WSJTX")) << where;
  EXPECT_EQ(got.PortOf("VARAC"), want.PortOf("VARAC")) << where;
  EXPECT_EQ(got.PortOf("JS8CALL"), want.PortOf("JS8CALL")) << where;
  EXPECT_EQ(got.MulticastOf("WSJTX"), want.MulticastOf("WSJTX")) << where;
  EXPECT_EQ(got.unopened_api_key, want.unopened_api_key) << where;
}

// Builds an expected record. A port of 0 stands for a client that has none, and fields not passed
// here keep their defaults.
vhg_config_manager Record(std::string url, std::string key, std::string profile, int64_t wsjtx,
                          int64_t varac, int64_t js8call) {
  vhg_config_manager cd;
  cd.Cloudlog_url = std::move(url);
  cd.Cloudlog_api_key = std::move(key);
  cd.Station_profile_id = std::move(profile);
  cd.SetPort("WSJTX", wsjtx);
  cd.SetPort("VARAC", varac);
  cd.SetPort("JS8CALL", js8call);
  return cd;
}

// Takes the record by value, so a Record(...) can be wrapped in place and a named one stays as it
// was.
vhg_config_manager WithGroup(vhg_config_manager cd, std::string group) {
  cd.multicast[ClientIndex("WSJTX")] = std::move(group);
  return cd;
}

TEST(ClientTableTest, NamesKeysAndOrders) {
  EXPECT_EQ(ClientIndex("WSJTX"), 0u);
  EXPECT_EQ(ClientIndex("JS8CALL"), 2u);
  // Names match by exact case, and kClientCount is the answer for a name that is not in the table.
  // It is one past the last valid index, so it must be checked before it is used on ports or
  // multicast.
  EXPECT_EQ(ClientIndex("wsjtx"), kClientCount);
  std::vector<std::string_view> asked;
  // The same table yields two sequences, depending on which order member is passed: one for asking
  // and one for starting.
  for (const ClientRow* row : RowsInOrder(&ClientRow::ask_order)) asked.push_back(row->name);
  EXPECT_EQ(asked, (std::vector<std::string_view>{"WSJTX", "JS8CALL", "VARAC"}));
  std::vector<std::string_view> started;
  for (const ClientRow* row : RowsInOrder(&ClientRow::run_order)) started.push_back(row->name);
  EXPECT_EQ(started, (std::vector<std::string_view>{"JS8CALL", "VARAC", "WSJTX"}));
  vhg_config_manager cd;
  cd.SetPort("VARAC", 7);
  // Setting an unknown client must neither fail nor spill into another client's slot; asking for
  // it afterwards gives 0.
  cd.SetPort("NOSUCH", 9);
  EXPECT_EQ(cd.PortOf("VARAC"), 7);
  EXPECT_EQ(cd.PortOf("NOSUCH"), 0);
  EXPECT_EQ(cd.ports[ClientIndex("VARAC")], 7);
}

// ParsePort has no error result: text that is not an optional sign followed by digits gives 0.
// Numbers beyond 64 bits stop at the limit, so 9223372036854775808, one past the largest, gives
// the largest. Checking the 0 to 65535 range is left to the callers, which is why 99999 comes back
// unchanged.
TEST(ParsePortTest, SignAndDigitsOnlySaturating) {
  struct Case {
    const char* text;
    int64_t port;
  } cases[] = {
      {"2237", 2237},
      {"+2237", 2237},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"99999", 99999},  // no range check
      {"9223372036854775807", kLargest},
      {"9223372036854775808", kLargest},
      {"99999999999999999999999", kLargest},
      {"-9223372036854775808", kSmallest},
      {"-9223372036854775809", kSmallest},
      {"-99999999999999999999999", kSmallest},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 2237", 0},
      {"2237 ", 0},
      {"22a37", 0},
      {"abc", 0},
      {"0x10", 0},
      {"+-5", 0},
      {"1e3", 0},
      {"99999999999999999999x", 0},  // letters win over overflow
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << "'" << c.text << "'";
}

// Unlike ParsePort, this drops blanks around the number, refuses signs, even in "+1", and checks
// the range. An empty optional means the answer was not usable, which keeps it apart from a real
// 0.
TEST(PortAnswerTest, WholeNumbersFrom0To65535) {
  struct Case {
    const char* text;
    std::optional<int64_t> port;
  } cases[] = {
      {"2333", 2333},
      {" 2333 ", 2333},
      {"2333 ", 2333},
      {"\t0\t", 0},
      {"65535", 65535},
      {"007", 7},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"abc", std::nullopt},
      {"23 33", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PortAnswer(c.text), c.port) << "'" << c.text << "'";
}

TEST(ReadConfigTextTest, LinesPrefixesAndValues) {
  // Two different keys, so that the cases with repeated key lines can tell which line was used.
  const std::string sealedA = Seal("key-a");
  const std::string sealedB = Seal("key-b");
  const std::string full = "Cloudlog_api_key =" + sealedA +
                           "\nCloudlog_url =https://log.example/\nStation_profile_id =3\n"
                           "WSJTX_port =2237\nVARAC_port =2238\nJS8CALL_port =2239\n";
  const vhg_config_manager fullRecord =
      Record("https://log.example/", "key-a", "3", 2237, 2238, 2239);
  std::string crlf;
  // Puts a carriage return before each line feed, giving the same settings with CRLF line ends.
  for (char c : full) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Any order, and no line feed after the last line.
  std::string reordered = std::string("JS8CALL_port =2239\nVARAC_port =2238\nWSJTX_port =2237\n") +
                          "Station_profile_id =3\nCloudlog_url =https://log.example/\n" +
                          "Cloudlog_api_key =" + sealedA;
  // Pairs of cases pin down the less obvious rules. In "WSJTX_port =1" followed by "WSJTX_port
  // =2237;x" the second value is not understood, so the port stays 1. A later empty Cloudlog_url
  // clears the URL, yet a later empty Cloudlog_api_key leaves the key alone. A comment is cut off
  // only after a port, because a URL may itself contain '#' or ';'.
  struct Case {
    std::string name;
    std::string text;
    vhg_config_manager want;
  } cases[] = {
      {"as written", full, fullRecord},
      {"CRLF", crlf, fullRecord},
      {"any order, last line unterminated", reordered, fullRecord},
      {"empty", "", {}},
      {"blank lines and remarks", "\n\n# remark\n[section]\n\r\n", {}},
      {"key in any case", "cloudlog_url =x\nWSJTX_PORT =1\nvarac_port =2\n",
       Record("x", "", "", 1, 2, 0)},
      {"with or without blanks around '='", "Cloudlog_url=x\nWSJTX_port= 1\nJS8CALL_port=3\n",
       Record("x", "", "", 1, 0, 3)},
      {"blanks before the key", " Cloudlog_url =x\n\tWSJTX_port =1\n",
       Record("x", "", "", 1, 0, 0)},
      {"a comment after a port",
       "WSJTX_port =2237 ; shack PC\nVARAC_port=2238\t# x\n"
       "JS8CALL_port = ; off\n",
       Record("", "", "", 2237, 2238, 0)},
      {"other values taken whole", "Cloudlog_url =https://x/#a ;b\nStation_profile_id =3 ; x\n",
       Record("https://x/#a ;b", "", "3 ; x", 0, 0, 0)},
      {"a port's comment needs a blank before it", "WSJTX_port =1\nWSJTX_port =2237;x\n",
       Record("", "", "", 1, 0, 0)},
      {"blanks around values dropped", "Cloudlog_url = https://x/ \nStation_profile_id =\t3\t\n",
       Record("https://x/", "", "3", 0, 0, 0)},
      {"blanks around ports", "WSJTX_port = 2237\nVARAC_port =2238 \r\nJS8CALL_port =  \n",
       Record("", "", "", 2237, 2238, 0)},
      {"blanks around the sealed key", "Cloudlog_api_key = " + sealedA + " \r\n",
       Record("", "key-a", "", 0, 0, 0)},
      {"byte-order mark", "\xEF\xBB\xBF" + full, fullRecord},
      {"byte-order mark, CRLF", "\xEF\xBB\xBF" + crlf, fullRecord},
      {"byte-order mark only at the start", "WSJTX_port =1\n\xEF\xBB\xBFVARAC_port =2\n",
       Record("", "", "", 1, 0, 0)},
      {"ports", "WSJTX_port =0\nVARAC_port =+7\nJS8CALL_port =65535\n",
       Record("", "", "", 0, 7, 65535)},
      {"ports out of range are not taken",
       "WSJTX_port =-5\nVARAC_port =65536\nJS8CALL_port =99999999999999999999\n",
       {}},
      {"port letters",
       "WSJTX_port =abc\nVARAC_port =12ab\nJS8CALL_port =-99999999999999999999\n",
       {}},
      {"last key wins", "WSJTX_port =1\nCloudlog_url =a\nWSJTX_port =2\nCloudlog_url =\n",
       Record("", "", "", 2, 0, 0)},
      {"last sealed key wins", "Cloudlog_api_key =" + sealedA + "\nCloudlog_api_key =" + sealedB,
       Record("", "key-b", "", 0, 0, 0)},
      {"empty key value leaves the key", "Cloudlog_api_key =" + sealedA + "\nCloudlog_api_key =\n",
       Record("", "key-a", "", 0, 0, 0)},
      {"trailing blank on the sealed key", "Cloudlog_api_key =" + sealedA + " \n",
       Record("", "key-a", "", 0, 0, 0)},
      {"carriage return inside a line kept", "Station_profile_id =1\r2\nCloudlog_url =u\r\r\n",
       Record("u\r", "", "1\r2", 0, 0, 0)},
      {"value with '=' and blanks", "Cloudlog_url =https://x/?a=b c\n",
       Record("https://x/?a=b c", "", "", 0, 0, 0)},
      {"multicast group, blanks dropped", "WSJTX_multicast = 224.0.0.1 \r\nWSJTX_port =2237\n",
       WithGroup(Record("", "", "", 2237, 0, 0), "224.0.0.1")},
      {"multicast group empty", "WSJTX_multicast =\n", {}},
      {"no multicast key for other clients", "VARAC_multicast =224.0.0.1\n", {}},
  };
  for (const Case& c : cases) {
    vhg_config_manager cd;
    cd.Cloudlog_url = "stale";  // the record starts empty whatever it held
    // True even where lines were ignored: the result tells whether reading reached the end of the
    // text, not whether each line made sense.
    EXPECT_TRUE(ReadConfigText(c.text, &cd)) << c.name;
    ExpectSameRecord(cd, c.want, c.name);
  }
}

// A line that is no comment and sets nothing is noted with its number, and a
// client whose port's line was not understood is named as off.
TEST(ReadConfigTextTest, NotesWhatItDoesNotUnderstand) {
  // Line numbers start at 1 and include comments and blank lines, so the first bad line below is
  // number 4. VARAC has one bad line, 6, and one good line, 7, so it has its port and is not named
  // as off.
  vhg_config_manager cd;
  EXPECT_TRUE(
      ReadConfigText("; comment\n  # another\n\n"
                     "WSJTX_port =2237x\n"
                     "[section]\n"
                     "VARAC_port 2238\n"
                     "VARAC_port =2238\r\n"
                     "Foo = bar\n"
                     "JS8CALL_port=2239 # home\n"
                     "Cloudlog_url\n",
                     &cd));
  // Flattened to pairs so that one comparison covers the numbers, the texts and their order.
  std::vector<std::pair<size_t, std::string>> ignored;
  for (const IgnoredConfigLine& line : cd.ignored_lines)
    ignored.emplace_back(line.number, line.text);
  EXPECT_EQ(ignored, (std::vector<std::pair<size_t, std::string>>{{4, "WSJTX_port =2237x"},
                                                                  {5, "[section]"},
                                                                  {6, "VARAC_port 2238"},
                                                                  {8, "Foo = bar"},
                                                                  {10, "Cloudlog_url"}}));
  EXPECT_EQ(cd.ignored_line_count, 5u);
  ExpectSameRecord(cd, Record("", "", "", 0, 2238, 2239), "settings beside them");
  EXPECT_EQ(ClientsLeftOff(cd), "WSJTX is off: its port in tarnwick.ini line 4 was not understood");

  // A port out of range is named as it was typed.
  EXPECT_TRUE(ReadConfigText("JS8CALL_port = 99999999999999999999\n", &cd));
  // The record is used again, so a count of 1 also shows that the notes from the previous read
  // were dropped.
  ASSERT_EQ(cd.ignored_lines.size(), 1u);
  EXPECT_EQ(cd.ignored_lines[0].text, "JS8CALL_port = 99999999999999999999");
  EXPECT_EQ(ClientsLeftOff(cd),
            "JS8CALL is off: its port in tarnwick.ini line 1 was not understood");

  // A later line that is understood gives the client its port again.
  EXPECT_TRUE(ReadConfigText("WSJTX_port =x\nWSJTX_port =2237\nVARAC_port =y\n", &cd));
  EXPECT_EQ(ClientsLeftOff(cd), "VARAC is off: its port in tarnwick.ini line 3 was not understood");
  // The other way round, a bad line after a good one does not take the port away, so nobody is
  // reported as off.
  EXPECT_TRUE(ReadConfigText("WSJTX_port =2237\nWSJTX_port =x\n", &cd));
  EXPECT_EQ(cd.PortOf("WSJTX"), 2237);
  EXPECT_EQ(ClientsLeftOff(cd), "");
}

// Keeps a file full of junk from flooding memory and the log: only the first kNamedIgnoredLines
// are stored, each cut to a limited length, while the count goes on.
TEST(ReadConfigTextTest, NamesABoundedNumberOfIgnoredLinesCutShort) {
  std::string text;
  // 300 bytes of two-byte characters after "x": the cut falls inside one.
  std::string longLine = "x";
  for (int i = 0; i < 150; ++i) longLine += "\xc3\xa9";
  // Ten lines more than are kept, which gives the closing log line a known number to report.
  for (size_t i = 0; i < kNamedIgnoredLines + 10; ++i) text += longLine + "\n";
  vhg_config_manager cd;
  EXPECT_TRUE(ReadConfigText(text, &cd));
  EXPECT_EQ(cd.ignored_line_count, kNamedIgnoredLines + 10);
  ASSERT_EQ(cd.ignored_lines.size(), kNamedIgnoredLines);
  EXPECT_EQ(cd.ignored_lines.back().number, kNamedIgnoredLines);
  // After the one-byte "x", characters start at odd offsets, so a prefix of whole characters has
  // an odd length. The cut at kShownIgnoredLine would split a character, and the text therefore
  // ends one byte earlier.
  EXPECT_EQ(cd.ignored_lines[0].text, longLine.substr(0, kShownIgnoredLine - 1));

  CapturedLog log;
  LogIgnoredLines(cd);
  const std::string out = log.Take();
  // One line for each stored note and one more that sums up the remaining ten.
  EXPECT_EQ(CountLines(out), kNamedIgnoredLines + 1) << out;
  EXPECT_NE(out.find("tarnwick.ini line 1 not understood, ignored: x\xc3\xa9"), std::string::npos);
  EXPECT_NE(out.find("tarnwick.ini: further lines not understood, ignored: 10\n"),
            std::string::npos)
      << out;
}

// S writes each setting in the line that held it and keeps every other line
// where it was.
TEST(MergedConfigTextTest, KeepsCommentsAndOtherLinesInPlace) {
  const vhg_config_manager cd = Record("https://log/", "", "3", 2237, 0, 2239);
  // The order in which missing settings are appended. The API key is passed in already sealed, so
  // plain "SEALED" can stand in its place.
  const std::string settings =
      "Cloudlog_api_key =SEALED\nCloudlog_url =https://log/\nStation_profile_id =3\n"
      "WSJTX_port =2237\nVARAC_port =0\nJS8CALL_port =2239\n";
  // In the long case the byte-order mark goes, and the first WSJTX_port line is rewritten with the
  // standard spelling, losing its trailing comment. The second WSJTX_port line is dropped, since
  // on reading the last one would win over the new value. The multicast line stays although the
  // record has no group. "# the end" gains a line feed before the settings the file lacked are
  // appended.
  struct Case {
    const char* what;
    std::string old;
    std::string want;
  } cases[] = {
      {"no file", "", settings},
      {"the file S wrote", settings, settings},
      {"comments, hand-written keys and lines S does not write",
       "\xEF\xBB\xBF; my shack\r\n"
       "wsjtx_port=2238 ; shack PC\r\n"
       "[section]\n"
       "Cloudlog_url = https://old/\n"
       "WSJTX_port =9\n"
       "WSJTX_multicast =224.0.0.1\n"
       "# the end",
       "; my shack\r\n"
       "WSJTX_port =2237\n"
       "[section]\n"
       "Cloudlog_url =https://log/\n"
       "WSJTX_multicast =224.0.0.1\n"
       "# the end\n"
       "Cloudlog_api_key =SEALED\nStation_profile_id =3\nVARAC_port =0\nJS8CALL_port =2239\n"},
      {"a line without '=' is not a setting", "VARAC_port 5\n", "VARAC_port 5\n" + settings},
  };
  for (const Case& c : cases) EXPECT_EQ(MergedConfigText(c.old, cd, "SEALED"), c.want) << c.what;
}

TEST(ReadConfigTextTest, StopsAtALineOf65536BytesOrMore) {
  const std::string before = "WSJTX_port =1\n";
  const std::string after = "VARAC_port =2\n";
  // "Cloudlog_url =" is 14 bytes, so with kMaxConfigLine - 15 bytes of value the line is one byte
  // under the limit: 14 + 65521 = 65535.
  const std::string longest = "Cloudlog_url =" + std::string(kMaxConfigLine - 15, 'u');
  ASSERT_EQ(longest.size(), kMaxConfigLine - 1);
  vhg_config_manager cd;

  // One byte under the limit is still read whole, and reading goes on to the line after it.
  EXPECT_TRUE(ReadConfigText(before + longest + "\n" + after, &cd));
  EXPECT_EQ(cd.Cloudlog_url.size(), kMaxConfigLine - 15);
  EXPECT_EQ(cd.PortOf("VARAC"), 2);

  // The carriage return counts toward the length.
  EXPECT_FALSE(ReadConfigText(before + longest + "\r\n" + after, &cd));
  // What was read before the overlong line is kept. The line itself and those after it set
  // nothing.
  EXPECT_EQ(cd.PortOf("WSJTX"), 1);
  EXPECT_EQ(cd.Cloudlog_url, "");
  EXPECT_EQ(cd.PortOf("VARAC"), 0);

  // A last line without a line feed is held to the same limit.
  EXPECT_FALSE(ReadConfigText(before + longest + "u", &cd));
  EXPECT_EQ(cd.PortOf("WSJTX"), 1);
  EXPECT_EQ(cd.Cloudlog_url, "");
}

TEST(ReadConfigTextTest, KeyThatCannotBeOpenedIsKeptSealed) {
  // Well-formed sealed text, but made under another cipher key, so it fails at verification and
  // not at decoding. "not hex at all" fails earlier: its first letter is no hex digit, so it
  // decodes to 0 bytes.
  const std::string foreign = Seal("their-key", kOtherKey);
  struct Case {
    std::string value;
    std::string why;
    std::string kept;  // what unopened_api_key holds: the value without its blanks
  } cases[] = {
      {foreign, "fails verification", foreign},
      {" " + foreign + "\t", "fails verification", foreign},
      {"not hex at all", "holds 0 bytes", "not hex at all"},
  };
  for (const Case& c : cases) {
    vhg_config_manager cd;
    CapturedLog log;
    // A key that will not open does not fail the read, and the settings after it still count. The
    // sealed value is kept so that a save can write it back instead of losing it.
    EXPECT_TRUE(ReadConfigText("Cloudlog_api_key =" + c.value + "\nWSJTX_port =5\n", &cd));
    std::string out = log.Take();
    EXPECT_EQ(CountLines(out), 1u) << out;
    EXPECT_NE(out.find("Cannot open the API key in tarnwick.ini: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.why), std::string::npos) << out;
    EXPECT_EQ(cd.Cloudlog_api_key, "");
    EXPECT_EQ(cd.unopened_api_key, c.kept);
    EXPECT_EQ(cd.PortOf("WSJTX"), 5);
  }
  // A later key line that opens replaces the one that did not, and the other
  // way round.
  vhg_config_manager cd;
  // Never taken: it only keeps the messages about the foreign key off the console until the test
  // ends.
  CapturedLog log;
  ReadConfigText("Cloudlog_api_key =" + foreign + "\nCloudlog_api_key =" + Seal("mine") + "\n",
                 &cd);
  // Only one of the two fields is filled at a time: opening a key clears the unopened one, and a
  // later key that fails clears the opened one.
  EXPECT_EQ(cd.Cloudlog_api_key, "mine");
  EXPECT_EQ(cd.unopened_api_key, "");
  ReadConfigText("Cloudlog_api_key =" + Seal("mine") + "\nCloudlog_api_key =" + foreign + "\n",
                 &cd);
  EXPECT_EQ(cd.Cloudlog_api_key, "");
  EXPECT_EQ(cd.unopened_api_key, foreign);
}

// Runs each test in a scratch directory as the working directory, with
// TARNWICK_CIPHER_KEY unset; both restored afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // environment changes.
    if (const char* key = std::getenv("TARNWICK_CIPHER_KEY")) oldKey_ = key;
    UnsetEnvironment("TARNWICK_CIPHER_KEY");
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all, which is not the same as set to an
    // empty value.
    if (oldKey_) {
      SetEnvironment("TARNWICK_CIPHER_KEY", oldKey_->c_str());
    } else {
      UnsetEnvironment("TARNWICK_CIPHER_KEY");
    }
  }

  // The names in the scratch directory: a failed save leaves no stray file.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Entered as the working directory when the fixture is built, before SetUp runs, so files named
  // without a path are created here.
  ScratchDir dir_{"vhg_config_test", /*enter=*/true};
  // The cipher key setting found at the start, or nothing if there was none.
  std::optional<std::string> oldKey_;
};

TEST_F(ConfigFileTest, MissingFileIsLoggedAndReadsEmpty) {
  vhg_config_manager cd;
  // A leftover port, to show that the record is emptied even when there is no file to read.
  cd.SetPort("WSJTX", 9);
  CapturedLog log;
  EXPECT_FALSE(GetConfig(&cd));
  std::string out = log.Take();
  EXPECT_NE(out.find(" open tarnwick.ini: No such file or directory \n"), std::string::npos) << out;
  EXPECT_EQ(CountLines(out), 1u);
  ExpectSameRecord(cd, {}, "missing");
}

TEST_F(ConfigFileTest, ReadErrorEndsReadingQuietly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot open a directory as a file; that is the missing-file case";
#endif
  fs::create_directory(kConfigFileName);  // opens, but cannot be read
  vhg_config_manager cd;
  CapturedLog log;
  // Opening succeeded, so this counts as read even though no byte could be fetched. Only a file
  // that cannot be opened gives false.
  EXPECT_TRUE(GetConfig(&cd));
  EXPECT_EQ(log.Take(), "");
  ExpectSameRecord(cd, {}, "directory");
}

// What run tells an operator when nothing can start: the state and the
// system's reason, with nothing logged on the way.
TEST_F(ConfigFileTest, ReadConfigFileSaysWhatWentWrong) {
  vhg_config_manager cd;
  std::string reason;
  // Spans all three states, so the empty result at the end covers each call made here.
  CapturedLog log;
  EXPECT_EQ(ReadConfigFile(&cd, &reason), ConfigFileState::kMissing);
  EXPECT_EQ(reason, "No such file or directory");
#ifndef _WIN32
  fs::create_directory(kConfigFileName);
  EXPECT_EQ(ReadConfigFile(&cd, &reason), ConfigFileState::kReadFailed);
  EXPECT_EQ(reason, "Is a directory");
  fs::remove(kConfigFileName);
#endif
  WriteAll(kConfigFileName, "WSJTX_port =5\nWSJTX_multicast =239.1.2.3\n");
  // Still holds the text of the last failure. Cleared so that the check below shows a successful
  // read adds no reason.
  reason.clear();
  EXPECT_EQ(ReadConfigFile(&cd, &reason), ConfigFileState::kRead);
  EXPECT_EQ(reason, "");
  ExpectSameRecord(cd, WithGroup(Record("", "", "", 5, 0, 0), "239.1.2.3"), "read");
  EXPECT_EQ(log.Take(), "");
}

TEST_F(ConfigFileTest, GetConfigReadsLikeReadConfigText) {
  // Lines longer than one read chunk, split anywhere, and a CRLF file.
  std::string text = "Cloudlog_url =" + std::string(10000, 'u') +
                     "\r\nStation_profile_id =" + std::string(5000, '7') + "\r\nWSJTX_port =2237";
  WriteAll(kConfigFileName, text);
  vhg_config_manager fromFile;
  vhg_config_manager fromText;
  EXPECT_TRUE(GetConfig(&fromFile));
  // Reading from a file works in pieces, reading from a string does not; both must give the same
  // record wherever the pieces happen to split a line or a "\r\n".
  EXPECT_TRUE(ReadConfigText(text, &fromText));
  ExpectSameRecord(fromFile, fromText, "chunked");
  EXPECT_EQ(fromFile.Cloudlog_url.size(), 10000u);
  EXPECT_EQ(fromFile.PortOf("WSJTX"), 2237);

  // The x line alone reaches the limit, so VARAC_port after it is not read, while WSJTX_port
  // before it is.
  WriteAll(kConfigFileName,
           "WSJTX_port =1\n" + std::string(kMaxConfigLine, 'x') + "\nVARAC_port =2\n");
  EXPECT_TRUE(GetConfig(&fromFile));  // an overlong line ends reading, unreported
  EXPECT_EQ(fromFile.PortOf("WSJTX"), 1);
  EXPECT_EQ(fromFile.PortOf("VARAC"), 0);
}

TEST_F(ConfigFileTest, SaveWritesSixSettingsOwnerOnlyAndReadsBack) {
  WriteAll(kConfigFileName, "old contents\n");
  ::chmod(kConfigFileName, 0644);
  // The URL holds '=' and a blank, and the ports include 0 and 65535, so the round trip covers
  // values that careless splitting or range checks would spoil.
  const vhg_config_manager cd =
      Record("https://log.example/?a=b c", "api-key", "3", 2237, 0, 65535);
  ASSERT_TRUE(SaveConfig(cd));
  std::string why;
  // The permission check is left out under Wine; the rest of the test still runs there.
  if (!RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(kConfigFileName, &why)) << why;
  }

  std::string text = ReadAll(kConfigFileName);
  const std::string tail =
      "\nCloudlog_url =https://log.example/?a=b c\nStation_profile_id =3\nWSJTX_port =2237\n"
      "VARAC_port =0\nJS8CALL_port =65535\n";
  // A line it does not write stays where it was.
  const std::string head = "old contents\nCloudlog_api_key =";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with(tail)) << text;
  // The sealed key differs at each save, so it is cut out from between the fixed head and tail and
  // checked by opening it.
  std::string sealed = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(Open(sealed), "api-key");

  vhg_config_manager back;
  EXPECT_TRUE(GetConfig(&back));
  ExpectSameRecord(back, cd, "round trip");

  ASSERT_TRUE(SaveConfig(back));
  std::string again = ReadAll(kConfigFileName);
  EXPECT_NE(again, text);  // a fresh nonce at every save
  EXPECT_TRUE(again.ends_with(tail));
  // The save went through another file that was renamed over this one; nothing of it may remain.
  EXPECT_EQ(Names(), std::vector<std::string>{kConfigFileName});
}

// The multicast group is asked by no dialogue: a save keeps it, beside its
// client's port.
TEST_F(ConfigFileTest, SaveKeepsTheMulticastGroup) {
  const vhg_config_manager cd = WithGroup(Record("u", "k", "1", 2237, 0, 0), "224.0.0.1");
  ASSERT_TRUE(SaveConfig(cd));
  const std::string text = ReadAll(kConfigFileName);
  // The group's line comes directly after its client's port and before the next client's.
  EXPECT_NE(text.find("\nWSJTX_port =2237\nWSJTX_multicast =224.0.0.1\nVARAC_port =0\n"),
            std::string::npos)
      << text;
  vhg_config_manager back;
  EXPECT_TRUE(GetConfig(&back));
  ExpectSameRecord(back, cd, "round trip");
}

TEST_F(ConfigFileTest, UnopenedKeyIsWrittenBackUntilAKeyIsSet) {
  const std::string foreign = Seal("their-key", kOtherKey);
  WriteAll(kConfigFileName, "Cloudlog_api_key =" + foreign + "\nWSJTX_port =5\n");
  vhg_config_manager cd;
  {
    // Reading logs that the key cannot be opened. The inner block ends the capture before the rest
    // of the test.
    CapturedLog log;
    EXPECT_TRUE(GetConfig(&cd));
  }
  ASSERT_EQ(cd.unopened_api_key, foreign);
  cd.Cloudlog_url = "https://new/";
  ASSERT_TRUE(SaveConfig(cd));
  std::string text = ReadAll(kConfigFileName);
  // The key and the port keep their old lines, and the new URL comes first among the settings
  // appended after them.
  EXPECT_TRUE(text.starts_with("Cloudlog_api_key =" + foreign +
                               "\nWSJTX_port =5\n"
                               "Cloudlog_url =https://new/\n"))
      << text;

  // With the right cipher key it opens again.
  SetEnvironment("TARNWICK_CIPHER_KEY", kOtherKey);
  vhg_config_manager opened;
  EXPECT_TRUE(GetConfig(&opened));
  EXPECT_EQ(opened.Cloudlog_api_key, "their-key");
  // Back to the default cipher key, so that the new key below is sealed and read under that one.
  UnsetEnvironment("TARNWICK_CIPHER_KEY");

  // A key that is set replaces it.
  cd.Cloudlog_api_key = "new-key";
  ASSERT_TRUE(SaveConfig(cd));
  vhg_config_manager back;
  EXPECT_TRUE(GetConfig(&back));
  EXPECT_EQ(back.Cloudlog_api_key, "new-key");
  EXPECT_EQ(back.unopened_api_key, "");
}

TEST_F(ConfigFileTest, CipherKeySettingSealsAndOpens) {
  SetEnvironment("TARNWICK_CIPHER_KEY", kOtherKey);
  ASSERT_TRUE(SaveConfig(Record("u", "api-key", "", 0, 0, 0)));
  std::string text = ReadAll(kConfigFileName);
  // "Cloudlog_api_key =" is 18 characters long and starts the first line of a new file, so the
  // sealed value runs from offset 18 to the first line feed.
  std::string sealed = text.substr(18, text.find('\n') - 18);
  EXPECT_EQ(Open(sealed, kOtherKey), "api-key");
  vhg_config_manager back;
  EXPECT_TRUE(GetConfig(&back));
  EXPECT_EQ(back.Cloudlog_api_key, "api-key");
}

TEST_F(ConfigFileTest, BadCipherKeySettingRefusesToSealOrOpen) {
  const std::string old = "Cloudlog_api_key =" + Seal("api-key") + "\nCloudlog_url =u\n";
  WriteAll(kConfigFileName, old);
  // Empty, far too short, and 63 digits, one fewer than the 64 required. None may fall back to the
  // default key.
  for (const char* bad :
       {"", "abc", "7c41d05b93e2a8f6b0c57d19e4a3f82c6d0b95e17a4c3f8d2b6e09a51c6b4d3"}) {
    // Skipped on platforms whose environment cannot hold an empty value, where the variable would
    // count as unset.
    if (*bad == '\0' && !kEmptyEnvironmentValues) continue;
    SetEnvironment("TARNWICK_CIPHER_KEY", bad);
    vhg_config_manager cd;
    {
      CapturedLog log;
      // Only the API key is lost to a bad setting; the URL beside it is still read.
      EXPECT_TRUE(GetConfig(&cd));
      std::string out = log.Take();
      EXPECT_EQ(CountLines(out), 1u) << out;
      EXPECT_NE(out.find("TARNWICK_CIPHER_KEY"), std::string::npos) << out;
    }
    EXPECT_EQ(cd.Cloudlog_api_key, "");
    EXPECT_EQ(cd.Cloudlog_url, "u");

    // Saving is refused both with no key in the record and with one just typed, and each time the
    // old file stays byte for byte as it was.
    for (const std::string& key : {std::string(), std::string("typed-key")}) {
      cd.Cloudlog_api_key = key;
      CapturedLog log;
      EXPECT_FALSE(SaveConfig(cd)) << "'" << bad << "'";
      std::string out = log.Take();
      EXPECT_EQ(CountLines(out), 1u) << out;
      EXPECT_NE(out.find("Cannot save tarnwick.ini: seal the API key: "), std::string::npos) << out;
      EXPECT_EQ(ReadAll(kConfigFileName), old);
    }
  }
  EXPECT_EQ(Names(), std::vector<std::string>{kConfigFileName});
}

TEST_F(ConfigFileTest, FailedSaveLeavesNoTraceAndIsLogged) {
  fs::create_directory(kConfigFileName);  // the rename over it fails
  // Gives the directory some contents, so the check at the end can show that the failed save
  // removed nothing.
  WriteAll(fs::path(kConfigFileName) / "inside", "kept");
  CapturedLog log;
  EXPECT_FALSE(SaveConfig(Record("u", "k", "", 1, 2, 3)));
  std::string out = log.Take();
  EXPECT_EQ(CountLines(out), 1u) << out;
  // The message names the temporary file, whose name starts with "tarnwick.ini." and varies after
  // that, so only the fixed part is matched.
  EXPECT_NE(out.find("Cannot save tarnwick.ini: rename tarnwick.ini."), std::string::npos) << out;
#ifdef _WIN32
  EXPECT_NE(out.find(" to tarnwick.ini: Access"), std::string::npos) << out;
#else
  EXPECT_NE(out.find(" to tarnwick.ini: Is a directory"), std::string::npos) << out;
#endif
  EXPECT_EQ(ReadAll(fs::path(kConfigFileName) / "inside"), "kept");
  // The temporary file must be gone after the failed rename as well.
  EXPECT_EQ(Names(), std::vector<std::string>{kConfigFileName});
}

}  // namespace
}  // namespace tarnwick
