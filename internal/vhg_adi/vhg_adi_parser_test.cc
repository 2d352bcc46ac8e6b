/*
 * Runs tables of ADIF texts through the parser and compares the resulting field maps, and their
 * re-encoded text, with expected ones. Expected maps are built through FieldMap::Set, the same
 * call the parser makes, and equality covers field order as well as names and values. The
 * single-record tests feed ParseADIRecord, which runs across end-of-record and end-of-header tags;
 * the last test feeds ParseADIRecords, which splits at them. In between, the encoder, the map and
 * the ignore list are also tested on their own.
 */
#include "internal/vhg_adi/vhg_adi_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/vhg_listeners/vhg_samples.h"

namespace tarnwick {

// Shows a field map in failure messages, one item per field.
static void PrintTo(const FieldMap& fields, std::ostream* os) {
  *os << "{";
  // Brackets around name and value keep an empty value or a trailing blank visible in a failure
  // message.
  for (const auto& [name, value] : fields) *os << " [" << name << "]=[" << value << "]";
  *os << " }";
}

namespace {

using Items = std::vector<FieldMap::Item>;

// Builds an expected map by calling Set in list order, so a repeated name overwrites in place as
// it does in the parser. Nothing is converted to UTF-8 here: an expected value must already be in
// the form the parser stores.
FieldMap Fields(const Items& items) {
  FieldMap fields;
  for (const auto& [name, value] : items) fields.Set(name, value);
  return fields;
}

// A datagram as the receiver hands it on: the text, then NUL bytes up to
// 1024.
std::string Padded(std::string_view text) {
  std::string padded(text);
  // The explicit '\0' fill is part of the string's size, so the scanner sees the padding as text.
  // A text longer than 1024 bytes would be cut here instead of padded.
  padded.resize(1024, '\0');
  return padded;
}

// Checks each client sample four ways: field count, a few chosen values, the encoded text, and the
// same result from the NUL-padded copy.
TEST(ParseADIRecordTest, SampleRecords) {
  struct Case {
    const char* client;
    std::string_view text;
    // Counts distinct names. VARAC gives 14 with "command" included, but not its "parameters"
    // wrapper, which the scanner steps over.
    size_t size;
    // A sample of the fields, looked up in exact case. An empty value here means the field must be
    // present and empty, not absent.
    Items probes;
    std::string_view encoded;
  };
  // The JS8CALL and WSJTX samples are already in the encoder's form, so they
  // come back byte for byte.
  const Case cases[] = {
      {"JS8CALL",
       js8call_sample,
       15,
       {{"call", "ZZ0ZZ"}, {"gridsquare", ""}, {"freq", "14.106279"}, {"operator", "QQ0QQ"}},
       js8call_sample},
      {"VARAC",
       VARAC_sample,
       14,
       {{"command", "Log"}, {"CALL", "zz0zz"}, {"SUBMODE", "VARA HF"}, {"TX_PWR", ""}},
       "<command:3>Log <CALL:5>zz0zz <MODE:7>DYNAMIC <SUBMODE:7>VARA HF <RST_SENT:3>+01 "
       "<RST_RCVD:3>+02 <QSO_DATE:8>20250416 <TIME_ON:6>215130 <QSO_DATE_OFF:8>20250416 "
       "<TIME_OFF:6>215131 <BAND:3>20m <STATION_CALLSIGN:5>QQ0QQ <TX_PWR:0> "
       "<COMMENT:14>QSO with VARAC <eor>"},
      {"WSJTX",
       WSJTX_sample,
       16,
       {{"call", "zz0zz"}, {"rst_sent", ""}, {"rst_rcvd", ""}, {"tx_pwr", "50"}},
       WSJTX_sample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    FieldMap fields = ParseADIRecord(c.text);
    EXPECT_EQ(fields.size(), c.size);
    for (const auto& [name, value] : c.probes) {
      const std::string* found = fields.Find(name);
      // ASSERT, not EXPECT: it leaves the test on a null pointer, so the dereference below cannot
      // run.
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(*found, value) << name;
    }
    EXPECT_EQ(Encode_adi(fields), c.encoded);
    // The padding holds no "<", so the scanner runs to the end of it without finding another
    // token. The map owns its strings, so it may outlive the padded temporary.
    EXPECT_EQ(ParseADIRecord(Padded(c.text)), fields);
  }
}

// Covers how the length decides where a value ends. In "<comment:9>a<b:1>c>d" the nine characters
// take in the inner "<b:1>", so no field b appears. In "<comment:40>cut short <band:3>20m" only 21
// bytes follow the tag, so the field is damaged, the scan stops there, and band is lost too.
TEST(ParseADIRecordTest, ScanCases) {
  struct Case {
    const char* what;
    // Owns its text because some cases are built by Padded, whose temporary a view would outlive.
    std::string text;
    Items want;
  };
  const Case cases[] = {
      {"value holding < and >",
       "<comment:9>a<b:1>c>d <call:5>ZZ0ZZ <eor>",
       {{"comment", "a<b:1>c>d"}, {"call", "ZZ0ZZ"}}},
      {"lengths that are not numbers",
       "<call:x>ZZ0ZZ <band: 3>20m <mode:>FT8 <freq:1e1>14.0740000 <eor>",
       {{"call", ""}, {"band", ""}, {"mode", ""}, {"freq", ""}}},
      {"signed and zero lengths",
       "<call:-5>ZZ0ZZ <band:+3>20m <mode:0>FT8 <freq:-0>1 <eor>",
       {{"call", ""}, {"band", "20m"}, {"mode", ""}, {"freq", ""}}},
      {"scan resumes after the < of an empty field",
       "<comment:-1><call:5>ZZ0ZZ <eor>",
       {{"comment", ""}, {"call", "ZZ0ZZ"}}},
      {"repeated field overwrites in place",
       "<call:5>AA0AA <band:3>20m <call:5>BB0BB <eor>",
       {{"call", "BB0BB"}, {"band", "20m"}}},
      {"names differing in case",
       "<call:5>aa0aa <CALL:5>AA0AA <eor>",
       {{"call", "aa0aa"}, {"CALL", "AA0AA"}}},
      {"header fields stored like others",
       "Log export\r\n<adif_ver:5>3.1.4 <programid:4>test <EOH>\r\n<call:5>ZZ0ZZ <EOR>\r\n",
       {{"adif_ver", "3.1.4"}, {"programid", "test"}, {"call", "ZZ0ZZ"}}},
      {"parameters wrapper unwrapped",
       "<command:3>Log<parameters:32><CALL:5>zz0zz <BAND:3>20m <EOR>",
       {{"command", "Log"}, {"CALL", "zz0zz"}, {"BAND", "20m"}}},
      {"no field", "<eor>", {}},
      {"empty text", "", {}},
      {"text without tags", "no tags > here: none", {}},
      {"NUL padding to 1024 bytes",
       Padded("<call:5>ZZ0ZZ <band:3>20m <eor>"),
       {{"call", "ZZ0ZZ"}, {"band", "20m"}}},
      {"stray < in text does not swallow the next tag",
       "a < b <call:5>ZZ0ZZ <eor>",
       {{"call", "ZZ0ZZ"}}},
      {"truncated value ends the scan",
       "<call:5>ZZ0ZZ <comment:40>cut short <band:3>20m",
       {{"call", "ZZ0ZZ"}}},
      {"value cut by the NUL padding's end",
       Padded("<call:5>ZZ0ZZ <comment:2000>x"),
       {{"call", "ZZ0ZZ"}}},
      {"unterminated tag ends the scan", "<call:5>ZZ0ZZ <band:3", {{"call", "ZZ0ZZ"}}},
      {"length past 64 bits ends the scan",
       "<call:5>ZZ0ZZ <comment:99999999999999999999>x <band:3>20m",
       {{"call", "ZZ0ZZ"}}},
      {"largest 64-bit length ends the scan",
       "<call:5>ZZ0ZZ <comment:18446744073709551615>x <band:3>20m",
       {{"call", "ZZ0ZZ"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole maps also proves that no extra field was picked up, for example from inside
    // a value.
    EXPECT_EQ(ParseADIRecord(c.text), Fields(c.want));
  }
}

// Follows non-ASCII bytes through parsing, encoding and parsing again. The Latin-1 byte 0xFC is
// one character and becomes the two bytes 0xC3 0xBC, so "J\xfcrgen" grows from 6 bytes to 7 while
// its written length stays 6.
TEST(ParseADIRecordTest, NonAsciiComesOutWholeAsUtf8) {
  struct Case {
    const char* what;
    std::string_view text;
    Items want;
    std::string_view encoded;
  };
  // In the case cut short by the value's end, two characters are "a" and the lone 0xE2. The 0x82
  // after them falls outside the value and is skipped as free text before the band tag.
  const Case cases[] = {
      {"Latin-1 value",
       "<name:6>J\xfcrgen <eor>",
       {{"name", "J\u00fcrgen"}},
       "<name:6>J\u00fcrgen <eor>"},
      {"UTF-8 counted in characters",
       "<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>",
       {{"name", "J\u00fcrgen"}, {"call", "ZZ0ZZ"}},
       "<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>"},
      {"characters of both kinds",
       "<comment:11>J\u00f6rg M\xfcller <gridsquare:4>FN20",
       {{"comment", "J\u00f6rg M\u00fcller"}, {"gridsquare", "FN20"}},
       "<comment:11>J\u00f6rg M\u00fcller <gridsquare:4>FN20 <eor>"},
      {"Latin-1 byte after a whole word",
       "<comment:10>Chez Andr\xe9<eor>",
       {{"comment", "Chez Andr\u00e9"}},
       "<comment:10>Chez Andr\u00e9 <eor>"},
      {"4-byte character",
       "<comment:3>a\U0001F4FBb<eor>",
       {{"comment", "a\U0001F4FBb"}},
       "<comment:3>a\U0001F4FBb <eor>"},
      {"stray continuation byte",
       "<comment:3>a\x80z<eor>",
       {{"comment", "a\u0080z"}},
       "<comment:3>a\u0080z <eor>"},
      {"overlong form, one character per byte",
       "<comment:2>\xc0\xaf<eor>",
       {{"comment", "\u00c0\u00af"}},
       "<comment:2>\u00c0\u00af <eor>"},
      {"surrogate, one character per byte",
       "<comment:3>\xed\xa0\x80<eor>",
       {{"comment", "\u00ed\u00a0\u0080"}},
       "<comment:3>\u00ed\u00a0\u0080 <eor>"},
      {"sequence cut short by the value's end",
       "<comment:2>a\xe2\x82<band:3>20m",
       {{"comment", "a\u00e2"}, {"band", "20m"}},
       "<comment:2>a\u00e2 <band:3>20m <eor>"},
      {"Latin-1 name", "<n\xe4me:1>x<eor>", {{"n\u00e4me", "x"}}, "<n\u00e4me:1>x <eor>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FieldMap fields = ParseADIRecord(c.text);
    EXPECT_EQ(fields, Fields(c.want));
    EXPECT_EQ(Encode_adi(fields), c.encoded);
    // The encoder's output must read back to the same map, which holds only if both sides count
    // characters alike.
    EXPECT_EQ(ParseADIRecord(c.encoded), fields);
  }
}

TEST(EncodeAdiTest, WritesFieldsInOrderWithCharacterLengths) {
  // A map without fields still yields the end-of-record tag.
  EXPECT_EQ(Encode_adi(FieldMap()), "<eor>");
  // The raw 0xFC goes into the map without passing the parser, so the conversion seen below is the
  // encoder's own. The empty tx_pwr is still written, with length 0 and its trailing blank.
  FieldMap fields = Fields({{"CALL", "ZZ0ZZ"}, {"name", "J\xfcrgen"}, {"tx_pwr", ""}});
  EXPECT_EQ(Encode_adi(fields), "<CALL:5>ZZ0ZZ <name:6>J\u00fcrgen <tx_pwr:0> <eor>");
}

TEST(FieldMapTest, KeepsArrivalOrderAndOverwritesInPlace) {
  FieldMap fields = Fields({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"b", "4"}});
  // Position matters: b must stay second with its new value. Removing and appending it would give
  // a, c, b and fail.
  EXPECT_EQ(fields, Fields({{"a", "1"}, {"b", "4"}, {"c", "3"}}));
  EXPECT_EQ(fields.Find("B"), nullptr);
  fields.Erase("b");
  // Erasing an absent name must leave the map unchanged.
  fields.Erase("missing");
  EXPECT_EQ(fields, Fields({{"a", "1"}, {"c", "3"}}));
}

// The list lookup is exact, while the scanner compares names with the same list in any ASCII case;
// the two rules are tested side by side.
TEST(ContainsTest, ExactCaseSensitiveMembership) {
  EXPECT_TRUE(contains(adiIgnoreList, "parameters"));
  // Pieces of "parameters" and the empty string would pass a substring search, so they pin down
  // whole-name comparison.
  for (const char* name : {"PARAMETERS", "param", "meter", "a", "", "parameters "}) {
    EXPECT_FALSE(contains(adiIgnoreList, name)) << "[" << name << "]";
  }
  // Names that are pieces of the wrapper's name are fields like any other;
  // the wrapper itself is unwrapped in any case.
  EXPECT_EQ(ParseADIRecord("<a:1>x<param:2>yz<meter:1>m<:1>q<PARAMETERS:14><call:5>ZZ0ZZ<eor>"),
            Fields({{"a", "x"}, {"param", "yz"}, {"meter", "m"}, {"", "q"}, {"call", "ZZ0ZZ"}}));
}

// A datagram as real programs write it, read into its records.
TEST(ParseADIRecordsTest, DatagramsAsSendersWriteThem) {
  struct Case {
    const char* what;
    std::string_view text;
    // One list of fields per expected record, in datagram order; an empty outer list means that no
    // record comes out.
    std::vector<Items> want;
  };
  // Where characters and bytes differ, the count that ends before a tag wins. For "<c:10>" with
  // five two-byte letters, ten characters run over "<eor>" to the end of the text, but ten bytes
  // stop right before it, so bytes are taken. If both end before a tag, characters win, which is
  // why the value of "<name:2>" keeps its trailing blank. The literal after \xdf is split because
  // the following "e" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"two records in one datagram, in order",
       "<call:5>AAAAA <band:3>20m <eor><call:5>BBBBB <mode:3>FT8 <eor>",
       {{{"call", "AAAAA"}, {"band", "20m"}}, {{"call", "BBBBB"}, {"mode", "FT8"}}}},
      {"a record without its end after one with it",
       "<call:5>AAAAA <eor>\n<call:5>BBBBB",
       {{{"call", "AAAAA"}}, {{"call", "BBBBB"}}}},
      {"data-type indicators keep their value",
       "<CALL:5:S>ZZ0ZZ <FREQ:6:N>14.074 <QSO_DATE:8:D>20250417 <eor>",
       {{{"CALL", "ZZ0ZZ"}, {"FREQ", "14.074"}, {"QSO_DATE", "20250417"}}}},
      {"VARAC's wrapper in capitals",
       "<COMMAND:3>Log<PARAMETERS:99><CALL:5>ZZ0ZZ <BAND:3>20m <EOR>",
       {{{"COMMAND", "Log"}, {"CALL", "ZZ0ZZ"}, {"BAND", "20m"}}}},
      {"UTF-8 counted in bytes, then more fields",
       "<comment:13>J\u00f6rg M\u00fcller <gridsquare:4>FN20 <eor>",
       {{{"comment", "J\u00f6rg M\u00fcller"}, {"gridsquare", "FN20"}}}},
      {"UTF-8 counted in bytes at the end of the text",
       "<call:5>ZZ0ZZ <comment:13>J\u00f6rg M\u00fcller",
       {{{"call", "ZZ0ZZ"}, {"comment", "J\u00f6rg M\u00fcller"}}}},
      {"UTF-8 counted in bytes right before the next tag",
       "<name:6>J\u00fcrge<call:5>ZZ0ZZ<eor>",
       {{{"name", "J\u00fcrge"}, {"call", "ZZ0ZZ"}}}},
      {"bytes before the <eor> beat characters that run over it to the end",
       "<c:10>\u00e9\u00e9\u00e9\u00e9\u00e9<eor>",
       {{{"c", "\u00e9\u00e9\u00e9\u00e9\u00e9"}}}},
      {"UTF-8 counted in characters, as today",
       "<name:6>J\u00fcrgen <call:5>ZZ0ZZ <eor>",
       {{{"name", "J\u00fcrgen"}, {"call", "ZZ0ZZ"}}}},
      {"Latin-1, as today",
       "<comment:8>Gr\xfc\xdf"
       "e 73 <name:6>J\xfcrgen <eor>",
       {{{"comment", "Gr\u00fc\u00dfe 73"}, {"name", "J\u00fcrgen"}}}},
      {"Latin-1 that looks like UTF-8 stays UTF-8, the fields after it intact",
       "<name:2>\xc3\xa9 <call:5>ZZ0ZZ <band:3>20m <eor>",
       {{{"name", "\u00e9 "}, {"call", "ZZ0ZZ"}, {"band", "20m"}}}},
      {"a header before the record is not a record",
       "\n<adif_ver:5>3.1.0\n<programid:6>WSJT-X\n<EOH>\n<call:5>ZZ0ZZ <EOR>",
       {{{"call", "ZZ0ZZ"}}}},
      {"an <eor> inside a value does not end the record",
       "<comment:11>x <eor> y. <call:5>ZZ0ZZ <eor>",
       {{{"comment", "x <eor> y. "}, {"call", "ZZ0ZZ"}}}},
      {"records with no field are left out", "<eor> <eor>", {}},
      {"no ADIF at all", "PING", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FieldMap> want;
    for (const Items& items : c.want) want.push_back(Fields(items));
    // Comparing the vectors checks the number and order of records too, so a header returned as a
    // record would fail.
    EXPECT_EQ(ParseADIRecords(c.text), want);
  }
}

}  // namespace
}  // namespace tarnwick
