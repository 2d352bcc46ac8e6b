/*
 * Builds datagrams as WSJT-X and JS8Call send them and checks which ADIF records come out. The
 * ReadDatagram tests read one message at a time and hand over the typed text of a QSO Logged
 * themselves; the DatagramReader tests send several through one reader, which keeps that text
 * between calls, so there the order of calls matters. Encoded turns either result into strings, so
 * a comparison covers field order, lengths and values at once. Times are passed in, so nothing has
 * to sleep.
 */
#include "internal/vhg_listeners/vhg_clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

using Records = std::vector<std::string>;

// What a reader gave, as the ADIF the upload sends.
Records Encoded(const std::vector<FieldMap>& records) {
  Records out;
  for (const FieldMap& fields : records) out.push_back(Encode_adi(fields));
  return out;
}
Records Encoded(const std::vector<Qso>& qsos) {
  Records out;
  for (const Qso& qso : qsos) out.push_back(qso.adif());
  return out;
}

// A WSJT-X message header: magic, schema 2, type, the id "WSJT-X".
std::string WsjtxHeader(char type) {
  // The lengths 11 and 10 are given because the literals hold zero bytes, at which a plain C
  // string would end. The first piece stops three bytes into the four-byte type, whose low byte is
  // the argument. The header is 11 + 1 + 10 = 22 bytes long, and OnlyQsosAreUploaded relies on
  // that.
  return std::string("\xad\xbc\xcb\xda\0\0\0\x02\0\0\0", 11) + type +
         std::string("\0\0\0\x06WSJT-X", 10);
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The characters of valid UTF-8 text.
size_t Characters(const std::string& text) {
  size_t count = 0;
  // A character has exactly one byte that is not of the form 10xxxxxx: ü, 0xC3 0xBC, adds 1 and
  // then 0.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(ReadDatagramTest, EveryClientsMessages) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string datagram;
    Records records;
    bool known;
  };
  // The lengths before WSJT-X texts are counted by hand: 0x2b is 43, the bytes from <adif_ver to
  // the last >. When a text changes, its length must follow. Plain ADIF gives records with known
  // false, since known is set only for WSJT-X messages and for JSON with a type.
  const Case cases[] = {
      {"JS8Call's LOG.QSO: typed text where the ADIF lost it",
       R"({"params":{"NAME":"J)"
       "\xc3\xbc"
       R"(rgen","COMMENTS":"Gr)"
       "\xc3\xbc\xc3\x9f"
       R"(e"},)"
       R"("type":"LOG.QSO","value":"<call:5>ZZ7ZZ <NAME:6>J)" +
           fffd + R"(rgen <comment:5>Gr)" + fffd + fffd + "e\"}",
       {"<call:5>ZZ7ZZ <NAME:6>J\xc3\xbcrgen <comment:5>Gr\xc3\xbc\xc3\x9f"
        "e <eor>"},
       true},
      {"LOG.QSO: a value without U+FFFD is kept, as is one with no typed text",
       R"({"type":"LOG.QSO","params":{"NAME":"Robert","COMMENTS":""},)"
       R"("value":"<call:5>ZZ7ZZ <name:3>Bob <comment:1>)" +
           fffd + "\"}",
       {"<call:5>ZZ7ZZ <name:3>Bob <comment:1>" + fffd + " <eor>"},
       true},
      {"LOG.QSO with no params",
       R"({"type":"LOG.QSO","value":"<call:5>ZZ7ZZ"})",
       {"<call:5>ZZ7ZZ <eor>"},
       true},
      {"PING", R"({"params":{"NAME":"JS8Call"},"type":"PING","value":""})", {}, true},
      {"RX.ACTIVITY holding ADIF-like text",
       R"({"type":"RX.ACTIVITY","value":"<call:5>ZZ7ZZ <eor>"})",
       {},
       true},
      {"JSON without a type is not a client's message", R"({"value":"x"})", {}, false},
      {"a LOG.QSO cut short is not read",
       R"({"type":"LOG.QSO","value":"<call:5>ZZ7ZZ <name:3>Bob <comment:20>half a comm)",
       {},
       false},
      {"WSJT-X heartbeat", WsjtxHeader('\0') + std::string("\0\0\0\x03", 4), {}, true},
      {"WSJT-X Logged ADIF: the header left out",
       WsjtxHeader('\x0c') + std::string("\0\0\0\x2b", 4) +
           "<adif_ver:5>3.1.0 <EOH> <call:5>ZZ0ZZ <EOR>",
       {"<call:5>ZZ0ZZ <eor>"},
       true},
      {"a malformed WSJT-X message is logged, not named as ignored", WsjtxHeader('\x0c'), {}, true},
      {"WSJT-X Logged ADIF with bytes after its text",
       WsjtxHeader('\x0c') + std::string("\0\0\0\x13", 4) + "<call:5>ZZ0ZZ <EOR>" + "\x01\x02",
       {"<call:5>ZZ0ZZ <eor>"},
       true},
      {"WSJT-X Logged ADIF: fields after the last <EOR> are no record",
       WsjtxHeader('\x0c') + std::string("\0\0\0\x21", 4) + "<call:5>ZZ0ZZ <EOR> <call:5>ZZ1ZZ",
       {"<call:5>ZZ0ZZ <eor>"},
       true},
      {"ADIF, two records",
       "<call:5>AAAAA <eor><call:5>BBBBB <eor>",
       {"<call:5>AAAAA <eor>", "<call:5>BBBBB <eor>"},
       false},
      {"text that is not ADIF", "hello", {}, false},
      {"a bare end of record", "<eor>", {}, false},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DatagramRecords read = ReadDatagram(c.datagram);
    EXPECT_EQ(Encoded(read.records), c.records);
    EXPECT_EQ(read.known_message, c.known);
  }
}

// JS8Call writes U+FFFD for a Latin-1 letter and "?" for any other non-ASCII
// character; the typed text of "params" takes the place of such a value only.
TEST(ReadDatagramTest, LogQsoTakesTypedNamesInAnyScript) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string typed;  // NAME
    std::string adif;   // the value of <name>
    std::string want;
  };
  const Case cases[] = {
      {"Cyrillic", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "????", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},
      {"Greek with ASCII", "\xce\x93\xce\xb9\xcf\x8e\xcf\x81\xce\xb3\xce\xbf\xcf\x82 73",
       "??????? 73", "\xce\x93\xce\xb9\xcf\x8e\xcf\x81\xce\xb3\xce\xbf\xcf\x82 73"},
      {"CJK", "\xe7\x8e\x8b\xe4\xbc\x9f", "??", "\xe7\x8e\x8b\xe4\xbc\x9f"},
      {"Latin-1 and beyond", "\xc5\x81ukasz J\xc3\xbcrgen", "?ukasz J" + fffd + "rgen",
       "\xc5\x81ukasz J\xc3\xbcrgen"},
      {"another name is kept", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "Ivan", "Ivan"},
      {"one character too few is kept", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "???", "???"},
      {"one too many is kept", "\xe7\x8e\x8b", "??", "??"},
      {"an ASCII character that differs is kept", "\xe7\x8e\x8b A", "? B", "? B"},
      {"a question mark the operator typed stays", "Bob?", "Bob?", "Bob?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The typed text goes into the JSON as it stands, so a case must not hold quotation marks or
    // backslashes. The tag counts characters, and the value is ASCII but for U+FFFD, whose three
    // bytes count as one: J, U+FFFD and rgen are 8 bytes and length 6.
    const std::string message = R"({"params":{"NAME":")" + c.typed +
                                R"("},"type":"LOG.QSO","value":"<call:5>ZZ1ZZ <name:)" +
                                std::to_string(c.adif.size() - 2 * CountOf(c.adif, fffd)) + ">" +
                                c.adif + "\"}";
    const DatagramRecords read = ReadDatagram(message);
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(
        Encode_adi(read.records[0]),
        "<call:5>ZZ1ZZ <name:" + std::to_string(Characters(c.want)) + ">" + c.want + " <eor>");
  }
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Field(std::string_view text) {
  // The length here is in bytes, so kName has 15, though ADIF counts its 13 characters. An empty
  // text is U32(0) with nothing after it.
  return U32(static_cast<uint32_t>(text.size())) + std::string(text);
}

// Both texts mix letters that Latin-1 holds with one it lacks, Ł here and the euro sign in
// kComment. The literal of kComment is split after \x9f because the e that follows would be read
// as another hex digit.
const std::string kName = "\xc5\x81ukasz J\xc3\xbcrgen";
const std::string kComment =
    "Gr\xc3\xbc\xc3\x9f"
    "e \"73\" \\o/ \xe2\x82\xac";

// WSJT-X's "QSO Logged" of call with time on 2026-12-15 12:45:40.355 UTC.
std::string QsoLogged(std::string_view call) {
  // The third number is milliseconds since midnight: 43200000 + 2700000 + 40355 = 45940355 for
  // 12:45:40.355. The fraction must be dropped in reading for the time to equal the 124540 of
  // LoggedAdif.
  const std::string time = U32(0) + U32(2461390) + U32(45940355) + "\x01";
  return WsjtxHeader('\x05') + time + Field(call) + U32(0) + U32(0) + U32(14075500) + Field("FT8") +
         U32(0) + U32(0) + U32(0) + Field(kComment) + Field(kName) + time + U32(0) +
         Field("QQ0QQ") + Field("CN85SL") + U32(0) + U32(0) + U32(0xFFFFFFFF);
}

// Its "Logged ADIF", Latin-1, "?" for what Latin-1 cannot hold.
std::string LoggedAdif(std::string_view call, std::string_view timeOn = "124540") {
  // timeOn must have six digits, since its tag's length is fixed. The question mark in rst_sent
  // has no typed text behind it, as QsoLogged leaves the reports empty, so it must come through
  // the repair unchanged.
  const std::string adif = "<adif_ver:5>3.1.0 <EOH> <call:" + std::to_string(call.size()) + ">" +
                           std::string(call) + " <qso_date:8>20261215 <time_on:6>" +
                           std::string(timeOn) +
                           " <comment:16>Gr\xfc\xdf"
                           "e \"73\" \\o/ ? <name:13>?ukasz J\xfcrgen "
                           "<rst_sent:1>? <EOR>";
  return WsjtxHeader('\x0c') + Field(adif);
}

// With repaired false this is the record with its question marks left in; the Latin-1 letters are
// UTF-8 either way. The lengths 16 and 13 serve both forms, as each lost character left one mark.
std::string Repaired(std::string_view call, bool repaired) {
  return "<call:" + std::to_string(call.size()) + ">" + std::string(call) +
         " <qso_date:8>20261215 <time_on:6>124540 <comment:16>" +
         (repaired ? kComment
                   : "Gr\xc3\xbc\xc3\x9f"
                     "e \"73\" \\o/ ?") +
         " <name:13>" + (repaired ? kName : "?ukasz J\xc3\xbcrgen") + " <rst_sent:1>? <eor>";
}

// "<name:n>value", n counted in characters, as the clients and the upload
// write ADIF.
std::string Adif(std::string_view name, const std::string& value) {
  // Appended, not added: GCC 12 warns of an overlap in "<" + std::string
  // that cannot happen (-Wrestrict).
  std::string field = "<";
  field.append(name).append(":").append(std::to_string(Characters(value))).append(">");
  return field.append(value);
}

// UTF-8 text of U+0000 to U+00FF as Latin-1 bytes, as WSJT-X writes its ADIF.
std::string Latin1(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xC2 || c == 0xC3) {
      // The lead byte gives the top two bits and the next byte the low six: 0xC3 0xBC becomes 0xC0
      // | 0x3C = 0xFC, ü. The index moves on inside the expression, so the text must not end on a
      // lead byte.
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// WSJT-X's "QSO Logged" of ZZ4ZZ with the typed comment and name.
std::string QsoLoggedWith(std::string_view comment, std::string_view name) {
  // The parameters follow the message's order, comment before name, while Case lists the name
  // first; swapped arguments would still compile. Call and time are fixed, and the test's ADIF has
  // to repeat both, or no typed text is taken.
  const std::string time = U32(0) + U32(2461390) + U32(45940355) + "\x01";
  return WsjtxHeader('\x05') + time + Field("ZZ4ZZ") + U32(0) + U32(0) + U32(14075500) +
         Field("FT8") + U32(0) + U32(0) + U32(0) + Field(comment) + Field(name) + time + U32(0) +
         Field("QQ0QQ") + Field("CN85SL") + U32(0) + U32(0) + U32(0xFFFFFFFF);
}

// The fields after the contact's call and time in the repair's records.
std::string NameAndComment(const std::string& name, const std::string& comment) {
  // Takes the name first but writes the comment first, in lost and expected records alike, so a
  // repair must leave each field in its place.
  return Adif("comment", comment) + " " + Adif("name", name);
}

// One table for both clients: a field is repaired from its own typed field
// alone, a character above U+FFFF is lost as two "?", and what cannot be
// repaired stays as the client sent it (JS8Call's Latin-1 letters back).
TEST(ReadDatagramTest, RepairsEachFieldFromItsOwnTypedText) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xf0\x9f\x98\x80";   // U+1F600
  const std::string tada = "\xf0\x9f\x8e\x89";   // U+1F389
  const std::string radio = "\xf0\x9f\x93\xbb";  // U+1F4FB
  const std::string ivan = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd";
  const std::string tula = "\xd0\xa2\xd1\x83\xd0\xbb\xd0\xb0";
  const std::string wang = "\xe7\x8e\x8b\xe4\xbc\x9f";    // 王伟
  const std::string xiexie = "\xe8\xb0\xa2\xe8\xb0\xa2";  // 谢谢
  const std::string jose = "Jos\xc3\xa9";
  const std::string muller = "M\xc3\xbcller";
  enum Client { kWsjtx, kJs8call };
  struct Case {
    const char* what;
    Client client;
    std::string typedName, typedComment;
    std::string lostName, lostComment;  // as the client's ADIF holds them
    std::string name, comment;          // uploaded
  };
  const std::string longTyped = muller + " " + grin + " " + tula + " " + wang + " " + tada + radio +
                                " " + jose + " " + grin + grin;
  // Where a JS8Call value does not match in full, U+FFFD is filled in only if there are as many as
  // typed Latin-1 letters. One for the é of José is restored although the emoji's marks do not
  // fit; two for that one é stay, as does the one against Bob, which has no such letter.
  const Case cases[] = {
      {"WSJT-X: no character above U+FFFF", kWsjtx, jose + " " + ivan, muller + " " + wang,
       jose + " ????", muller + " ??", jose + " " + ivan, muller + " " + wang},
      {"WSJT-X: one, and several beside each other", kWsjtx, "Emo " + grin + " Ji",
       "73 " + tada + radio + " gl", "Emo ?? Ji", "73 ???? gl", "Emo " + grin + " Ji",
       "73 " + tada + radio + " gl"},
      {"WSJT-X: emoji beside Latin-1, Cyrillic and CJK", kWsjtx, jose + " " + grin, longTyped,
       jose + " ??", muller + " ?? ???? ?? ???? " + jose + " ????", jose + " " + grin, longTyped},
      {"WSJT-X: a name and a comment alike when lost", kWsjtx, ivan, tula, "????", "????", ivan,
       tula},
      {"WSJT-X: the same in CJK", kWsjtx, wang, xiexie, "??", "??", wang, xiexie},
      {"WSJT-X: one ? for an emoji does not match", kWsjtx, "Emo " + grin, ivan, "Emo ?", "???",
       "Emo ?", "???"},
      {"JS8Call: one, and several, beside its U+FFFD", kJs8call, jose + " " + grin,
       muller + " " + radio, "Jos" + fffd + " ??", "M" + fffd + "ller ??", jose + " " + grin,
       muller + " " + radio},
      {"JS8Call: a name and a comment alike when lost", kJs8call, ivan, tula, "????", "????", ivan,
       tula},
      {"JS8Call: not lined up, its Latin-1 letters back", kJs8call, jose + " " + grin,
       muller + " " + ivan, "Jos" + fffd + " ?", "M" + fffd + "ller ???", jose + " ?",
       muller + " ???"},
      {"JS8Call: U+FFFD that do not count the Latin-1 letters stay", kJs8call, jose, "Bob",
       "Jos" + fffd + fffd, "B" + fffd + "b", "Jos" + fffd + fffd, "B" + fffd + "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.client == kWsjtx) {
      // ReadDatagram keeps nothing between calls, so the test passes the content of the QSO Logged
      // to the second call itself, as DatagramReader does for a listener.
      const DatagramRecords typed = ReadDatagram(QsoLoggedWith(c.typedComment, c.typedName));
      ASSERT_TRUE(typed.qso_logged);
      const std::string head = "<call:5>ZZ4ZZ <qso_date:8>20261215 <time_on:6>124540 ";
      const std::string adif =
          "<adif_ver:5>3.1.0 <EOH> " + head + NameAndComment(c.lostName, c.lostComment) + " <EOR>";
      // Latin1 has to run before Field, so that the length counts the bytes sent: é is two bytes
      // before it and one after.
      EXPECT_EQ(
          Encoded(
              ReadDatagram(WsjtxHeader('\x0c') + Field(Latin1(adif)), &*typed.qso_logged).records),
          Records{head + NameAndComment(c.name, c.comment) + " <eor>"});
    } else {
      const std::string message = R"({"params":{"NAME":")" + c.typedName + R"(","COMMENTS":")" +
                                  c.typedComment +
                                  R"("},"type":"LOG.QSO","value":"<call:5>ZZ1ZZ )" +
                                  NameAndComment(c.lostName, c.lostComment) + "\"}";
      EXPECT_EQ(Encoded(ReadDatagram(message).records),
                Records{"<call:5>ZZ1ZZ " + NameAndComment(c.name, c.comment) + " <eor>"});
    }
  }
}

TEST(DatagramReaderTest, LoggedAdifTakesTheTextOfItsQsoLogged) {
  using Clock = DatagramReader::Clock;
  const Clock::time_point t0;
  const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  const std::string wsjtx = "127.0.0.1:50000";
  DatagramReader reader;
  // A type 12 alone is uploaded as it is; a type 5 alone never.
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ4ZZ"), wsjtx, at(0))),
            Records{Repaired("ZZ4ZZ", false)});
  EXPECT_EQ(Encoded(reader.Read(QsoLogged("ZZ4ZZ"), wsjtx, at(1))), Records{});
  // Exactly 10 s after the QSO Logged: the limit itself still counts.
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ4ZZ"), wsjtx, at(11))),
            Records{Repaired("ZZ4ZZ", true)});
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ4ZZ"), wsjtx, at(12))),
            Records{Repaired("ZZ4ZZ", false)})
      << "past 10 s";
  EXPECT_EQ(Encoded(reader.Read(QsoLogged("ZZ5ZZ"), wsjtx, at(20))), Records{});
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ4ZZ"), wsjtx, at(20))),
            Records{Repaired("ZZ4ZZ", false)})
      << "another call: the last type 5 is the sender's only one";
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ5ZZ", "124541"), wsjtx, at(20))),
            Records{"<call:5>ZZ5ZZ <qso_date:8>20261215 <time_on:6>124541 <comment:16>Gr\xc3\xbc"
                    "\xc3\x9f"
                    "e \"73\" \\o/ ? <name:13>?ukasz J\xc3\xbcrgen <rst_sent:1>? <eor>"})
      << "another second";
  // Only the port differs: a QSO Logged is kept for address and port together, whereas
  // IgnoredSenders goes by the address alone.
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ5ZZ"), "127.0.0.1:50001", at(20))),
            Records{Repaired("ZZ5ZZ", false)})
      << "another sender";
  // Calls are compared without regard to case, and the record keeps its own spelling. The tries
  // above that did not match have not used up the kept text.
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("zz5zz"), wsjtx, at(20))),
            Records{Repaired("zz5zz", true)});

  // The last type 5 of 32 senders is kept: a 33rd takes the oldest's place.
  for (uint32_t i = 0; i < DatagramReader::kQsoLoggedSenders; ++i) {
    // One of the 32 places still holds wsjtx from second 20, so senders 0 to 30 fill the free ones
    // and sender 31 pushes out that oldest entry.
    reader.Read(QsoLogged("ZZ6ZZ"), "10.0.0.1:" + std::to_string(i), at(30));
  }
  // At exactly 10 s the entry would still be in time, so the missing repair shows that its place
  // was taken.
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ5ZZ"), wsjtx, at(30))),
            Records{Repaired("ZZ5ZZ", false)});
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ6ZZ"), "10.0.0.1:0", at(31))),
            Records{Repaired("ZZ6ZZ", true)});
  EXPECT_EQ(Encoded(reader.Read(LoggedAdif("ZZ6ZZ"), "10.0.0.1:31", at(31))),
            Records{Repaired("ZZ6ZZ", true)});
}

TEST(DatagramReaderTest, OnlyQsosAreUploaded) {
  DatagramReader reader;
  const auto now = DatagramReader::Clock::now();
  const Records none;
  // The second record has no call and the third only blanks, so both are dropped while their
  // neighbours stay in order.
  EXPECT_EQ(
      Encoded(reader.Read("<call:5>ZZ0ZZ <eor><name:3>Bob <eor><call:2>   <eor><CALL:2>K1 <eor>",
                          "127.0.0.1:5", now)),
      (Records{"<call:5>ZZ0ZZ <eor>", "<CALL:2>K1 <eor>"}));
  // The first three values give no record at all, null being read as an empty text; the last gives
  // one without a call, which is dropped as no QSO.
  for (const char* value : {"null", R"("")", R"("plain text")", R"("<name:3>Bob")"}) {
    EXPECT_EQ(Encoded(reader.Read(std::string(R"({"type":"LOG.QSO","value":)") + value + "}",
                                  "127.0.0.1:5", now)),
              none)
        << value;
  }
  EXPECT_EQ(
      Encoded(reader.Read(WsjtxHeader('\x0c') + Field("<adif_ver:5>3.1.0 <EOH> <call:5>ZZ0ZZ"),
                          "127.0.0.1:5", now)),
      none)
      << "a Logged ADIF without <EOR>";
  const std::string whole = LoggedAdif("ZZ4ZZ");
  // Bytes 22 to 25 hold the text's length. The new one, 28, covers the 24 bytes up to the blank
  // after <EOH> and then <cal, so the text ends inside a tag, and the <EOR> further on must not be
  // found.
  EXPECT_EQ(
      Encoded(reader.Read(whole.substr(0, 22) + U32(0x1C) + whole.substr(26), "127.0.0.1:5", now)),
      none)
      << "a Logged ADIF whose length stops before its record's <EOR>";
}

TEST(IgnoredSendersTest, CountsWhatItDidNotName) {
  using Clock = IgnoredSenders::Clock;
  // An unused entry has this same time, the clock's epoch, and would look as if named just now;
  // its used flag is what keeps it free.
  const Clock::time_point t0;
  IgnoredSenders senders;
  uint64_t notShown = 99;
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:1", t0, &notShown));
  EXPECT_EQ(notShown, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(senders.ShouldLog("127.0.0.1:2", t0, &notShown));
  // A full minute is no longer recent, so the address is named again; that hands over the 5
  // refusals and starts the count from 0.
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:3", t0 + IgnoredSenders::kRepeat, &notShown));
  EXPECT_EQ(notShown, 5u);
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:3", t0 + 2 * IgnoredSenders::kRepeat, &notShown));
  EXPECT_EQ(notShown, 0u);
}

TEST(IgnoredSendersTest, OncePerAddressAMinuteInBoundedMemory) {
  using Clock = IgnoredSenders::Clock;
  const Clock::time_point t0;
  const auto later = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  IgnoredSenders senders;
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:50673", later(0)));
  EXPECT_FALSE(senders.ShouldLog("127.0.0.1:50674", later(1)));  // a new port, same address
  EXPECT_TRUE(senders.ShouldLog("[::1]:50673", later(2)));
  EXPECT_FALSE(senders.ShouldLog("127.0.0.1:1", later(59)));
  // Sixty seconds count from the naming at 0; the refusal at 59 did not move that time.
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:1", later(60)));

  // Full of addresses named within the minute: a new one is not named, until
  // one of them is a minute old.
  for (size_t i = 2; i < IgnoredSenders::kRemembered; ++i) {
    // Two places are taken, so 30 more make 32. At second 61 the [::1] entry, named at 2, is 59 s
    // old and not yet free.
    EXPECT_TRUE(senders.ShouldLog("10.0.0." + std::to_string(i) + ":9", later(61)));
  }
  EXPECT_FALSE(senders.ShouldLog("192.0.2.1:9", later(61)));
  EXPECT_TRUE(senders.ShouldLog("192.0.2.1:9", later(62)));  // takes [::1]'s place
  EXPECT_FALSE(senders.ShouldLog("192.0.2.1:9", later(63)));
  EXPECT_FALSE(senders.ShouldLog("10.0.0.2:10", later(63)));
}

TEST(SenderAddressTest, LeavesOutThePort) {
  // A port is taken off only when digits follow the last colon and what stands before it has no
  // colon or ends in ]. So ::1, whose last part looks like a port, stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:50673", "127.0.0.1"},
      {"[::1]:5000", "[::1]"},
      {"[fe80::1%eth0]:5", "[fe80::1%eth0]"},
      {"unknown sender", "unknown sender"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [sender, address] : cases) EXPECT_EQ(SenderAddress(sender), address) << sender;
}

}  // namespace
}  // namespace tarnwick
