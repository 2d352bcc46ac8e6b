/*
 * Runs the WSJT-X reader over datagrams put together from small byte-building helpers, and checks
 * the kind returned, the text handed back and the error wording. U32, Utf8, Header and DateTime
 * return pieces, which LoggedAdif and QsoLogged join into whole messages. A datagram is copied
 * into an Exact before ReadWsjtxMessage sees it, while the IsWsjtxMessage checks pass strings
 * directly. Besides tables of cases, two tests cut a valid message at each shorter length and
 * expect kMalformed.
 */
#include "internal/vhg_wsjtx/vhg_wsjtx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

// Messages are built here byte by byte, independently of the reader.
std::string U32(std::uint32_t v) {
  // Most significant byte first, as QDataStream writes it: 12 becomes 00 00 00 0C.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Utf8(std::string_view bytes) {
  // The prefix counts bytes, not characters, and the bytes are not checked, so Latin-1 text and
  // NUL bytes can be sent too.
  return U32(static_cast<std::uint32_t>(bytes.size())) + std::string(bytes);
}
// The length that marks a null QByteArray. No bytes follow it, unlike Utf8(""), which writes a
// length of 0; the reader gives empty text for both.
const std::string kNull = U32(0xFFFFFFFF);
const std::string kMagicBytes = "\xAD\xBC\xCB\xDA";
std::string Header(std::uint32_t schema, std::uint32_t type) {
  return kMagicBytes + U32(schema) + U32(type);
}

// The name holds the single byte FC, which is Latin-1 and not valid UTF-8. Comparing the result
// with this string shows that the reader hands the bytes on without converting them.
const std::string kAdif =
    "\n<adif_ver:5>3.1.0\n<programid:6>WSJT-X\n<EOH>\n"
    "<call:5>ZZ0ZZ <mode:3>FT8 <name:6>J\xfcrgen <band:3>20m <EOR>";

std::string LoggedAdif(std::uint32_t schema, std::string_view text) {
  return Header(schema, 12) + Utf8("WSJT-X") + Utf8(text);
}

// The reader's view of a buffer holding exactly the message, so that an
// address sanitizer build catches a read one byte past its end.
struct Exact {
  // A std::string keeps a NUL after its last byte, so reading one byte too far there would go
  // unnoticed. This heap block has no such spare byte, and an empty message gets a block of length
  // zero.
  explicit Exact(std::string_view bytes) : data(new char[bytes.size()]), size(bytes.size()) {
    bytes.copy(data.get(), size);
  }
  // The view points into data and is valid only as long as this object lives.
  std::string_view view() const { return {data.get(), size}; }
  std::unique_ptr<char[]> data;
  std::size_t size;
};

TEST(WsjtxTest, IsWsjtxMessage) {
  // The four magic bytes are enough here, although ReadWsjtxMessage wants the full 12-byte header.
  EXPECT_TRUE(IsWsjtxMessage(kMagicBytes));
  EXPECT_TRUE(IsWsjtxMessage(LoggedAdif(2, kAdif)));
  EXPECT_FALSE(IsWsjtxMessage("\xAD\xBC\xCB"));
  // The magic number in little-endian order must not match.
  EXPECT_FALSE(IsWsjtxMessage("\xDA\xCB\xBC\xAD" + U32(2)));
  EXPECT_FALSE(IsWsjtxMessage("<call:5>ZZ0ZZ <eor>"));
  EXPECT_FALSE(IsWsjtxMessage(""));
}

TEST(WsjtxTest, ReadsEachKindOfMessage) {
  struct Case {
    const char* what;
    std::string message;
    WsjtxMessage want;
    std::string adif;  // the text for kLoggedAdif, a piece of *err for kMalformed
  };
  // Type 0 is dropped once the header is read, so the fields after it are there only to make the
  // message realistic.
  const std::string heartbeat = Header(3, 0) + Utf8("WSJT-X") + U32(3) + Utf8("2.7.0") + kNull;
  const std::string status = Header(2, 1) + Utf8("WSJT-X") + U32(0) + U32(14074000) + Utf8("FT8");
  // The offsets in the expected errors follow from the layout. The header takes bytes 0 to 11, the
  // id's length 12 to 15 and the six bytes of "WSJT-X" 16 to 21, so the next field starts at 22
  // and the ADIF text itself at 26. Types other than 5 and 12 are ignored before the id is read,
  // which is why a bare heartbeat header is not malformed. A type of 12 << 8 is 3072, so it is
  // ignored as well.
  const Case cases[] = {
      {"schema 2", LoggedAdif(2, kAdif), WsjtxMessage::kLoggedAdif, kAdif},
      {"schema 3", LoggedAdif(3, kAdif), WsjtxMessage::kLoggedAdif, kAdif},
      {"null id", Header(2, 12) + kNull + Utf8(kAdif), WsjtxMessage::kLoggedAdif, kAdif},
      {"empty id", Header(2, 12) + Utf8("") + Utf8(kAdif), WsjtxMessage::kLoggedAdif, kAdif},
      {"null text", Header(3, 12) + Utf8("WSJT-X") + kNull, WsjtxMessage::kLoggedAdif, ""},
      {"empty text", Header(3, 12) + Utf8("WSJT-X") + Utf8(""), WsjtxMessage::kLoggedAdif, ""},
      {"bytes after the text", LoggedAdif(3, kAdif) + U32(7), WsjtxMessage::kLoggedAdif, kAdif},
      {"text with NUL bytes", LoggedAdif(3, std::string("a\0b", 3)), WsjtxMessage::kLoggedAdif,
       std::string("a\0b", 3)},
      {"heartbeat", heartbeat, WsjtxMessage::kIgnored, ""},
      {"status", status, WsjtxMessage::kIgnored, ""},
      {"decode", Header(2, 2) + Utf8("WSJT-X") + "\x01", WsjtxMessage::kIgnored, ""},
      {"QSO logged cut in its time off", Header(2, 5) + Utf8("WSJT-X") + U32(0),
       WsjtxMessage::kMalformed, "the time off at byte 22 needs 13 bytes, 4 left"},
      {"close", Header(3, 6) + Utf8("WSJT-X"), WsjtxMessage::kIgnored, ""},
      {"bare heartbeat header", Header(2, 0), WsjtxMessage::kIgnored, ""},
      {"type 12 in the low byte only", Header(2, 12 << 8) + Utf8("x"), WsjtxMessage::kIgnored, ""},
      {"empty", "", WsjtxMessage::kMalformed, "0 bytes, the header needs 12"},
      {"magic only", kMagicBytes, WsjtxMessage::kMalformed, "4 bytes, the header needs 12"},
      {"11 bytes", Header(2, 12).substr(0, 11), WsjtxMessage::kMalformed, "11 bytes"},
      {"wrong magic", "\xAD\xBC\xCB\xDB" + U32(2) + U32(12) + Utf8("WSJT-X") + Utf8(kAdif),
       WsjtxMessage::kMalformed, "no magic number"},
      {"no id", Header(2, 12), WsjtxMessage::kMalformed, "length of the id at byte 12"},
      {"no text", Header(2, 12) + Utf8("WSJT-X"), WsjtxMessage::kMalformed,
       "length of the ADIF text at byte 22 needs 4 bytes, 0 left"},
      {"text one byte short",
       Header(2, 12) + Utf8("WSJT-X") + U32(static_cast<std::uint32_t>(kAdif.size() + 1)) + kAdif,
       WsjtxMessage::kMalformed, "ADIF text at byte 26 claims"},
      {"id past the end", Header(2, 12) + U32(7) + "WSJT-X", WsjtxMessage::kMalformed,
       "the id at byte 16 claims 7 bytes, 6 left"},
      {"huge id length", Header(2, 12) + U32(0xFFFFFFF0) + "WSJT-X" + Utf8(kAdif),
       WsjtxMessage::kMalformed, "claims 4294967280 bytes"},
      {"huge text length", Header(2, 12) + Utf8("WSJT-X") + U32(0xFFFFFFF0) + kAdif,
       WsjtxMessage::kMalformed, "claims 4294967280 bytes"},
      {"null marker cut short", Header(2, 12) + "\xFF\xFF\xFF", WsjtxMessage::kMalformed,
       "needs 4 bytes, 3 left"},
  };
  for (const Case& c : cases) {
    Exact exact(c.message);
    // A marker that shows whether the reader wrote to *adif; it may do so only for kLoggedAdif,
    // where even a null text replaces it with an empty string.
    std::string adif = "unchanged";
    std::string err;
    WsjtxMessage got = ReadWsjtxMessage(exact.view(), &adif, &err);
    EXPECT_EQ(got, c.want) << c.what << ": " << err;
    if (c.want == WsjtxMessage::kLoggedAdif) {
      EXPECT_EQ(adif, c.adif) << c.what;
    } else {
      EXPECT_EQ(adif, "unchanged") << c.what;
    }
    if (c.want == WsjtxMessage::kMalformed) {
      // Only a piece of the message is compared, so a case names just the offsets or sizes it is
      // about.
      EXPECT_NE(err.find(c.adif), std::string::npos) << c.what << ": " << err;
    } else {
      // Ignored messages must leave *err empty too, as they are not errors.
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

// Whatever byte a datagram is cut at, the rest is reported missing and never
// read; the full message still reads whole.
TEST(WsjtxTest, EveryCutOfALoggedAdifMessageIsMalformed) {
  for (std::uint32_t schema : {2u, 3u}) {
    const std::string message = LoggedAdif(schema, kAdif);
    // Starts at 0 and stops one short of the full size, so at least one byte is missing in each
    // round.
    for (std::size_t cut = 0; cut < message.size(); ++cut) {
      Exact exact(std::string_view(message).substr(0, cut));
      std::string adif;
      std::string err;
      EXPECT_EQ(ReadWsjtxMessage(exact.view(), &adif, &err), WsjtxMessage::kMalformed)
          << "schema " << schema << " cut at " << cut;
      // The prefix must match from the start of the error. Cuts inside the magic number give it
      // too, because the reader checks the header's size before it looks for the magic number.
      EXPECT_EQ(err.rfind("WSJT-X message truncated: ", 0), 0u) << cut << ": " << err;
    }
    Exact whole(message);
    std::string adif;
    std::string err;
    EXPECT_EQ(ReadWsjtxMessage(whole.view(), &adif, &err), WsjtxMessage::kLoggedAdif);
    EXPECT_EQ(adif, kAdif);
  }
}

// Writes the Julian day as two 32-bit halves, high half first, then the milliseconds since
// midnight and the zone kind, 13 bytes in all. The default kind 1 is UTC; for kind 2 the caller
// appends the offset in seconds.
std::string DateTime(std::uint64_t julianDay, std::uint32_t ms, char zone = 1) {
  return U32(static_cast<std::uint32_t>(julianDay >> 32)) +
         U32(static_cast<std::uint32_t>(julianDay)) + U32(ms) + std::string(1, zone);
}

// The umlaut and the sharp s exist in Latin-1 but the euro sign does not, so the comment covers
// characters that "Logged ADIF" could not carry.
const std::string kComment = "Gr\u00fc\u00dfe \\o/ \u20ac";

// A "QSO Logged" as WSJT-X 2.6.1 writes it: time on 2026-12-15 12:45:40.355.
std::string QsoLogged(const std::string& timeOn, std::string_view tail = "") {
  const std::string empty = U32(0);
  // Day 2461390 is 20802 days after 1970-01-01, which is 2026-12-15, and 45940355 ms is
  // 12:45:40.355. The two U32 calls in a row form the 64-bit frequency, which the reader skips.
  return Header(2, 5) + Utf8("WSJT-X") + DateTime(2461390, 45940355) + Utf8("ZZ4ZZ") + empty +
         U32(0) + U32(14075500) + Utf8("FT8") + empty + empty + empty + Utf8(kComment) +
         Utf8("\xc5\x81ukasz") + timeOn + empty + Utf8("QQ0QQ") + Utf8("CN85SL") +
         std::string(tail);
}

TEST(WsjtxTest, ReadsTheQsoLoggedMessage) {
  // In message order. The grid, both reports, the power and the operator are sent empty, so they
  // must not appear.
  const std::vector<WsjtxQsoLogged::Text> texts = {{"call", "ZZ4ZZ"},
                                                   {"mode", "FT8"},
                                                   {"comment", kComment},
                                                   {"name", "\xc5\x81ukasz"},
                                                   {"station_callsign", "QQ0QQ"},
                                                   {"my_gridsquare", "CN85SL"}};
  struct Case {
    const char* what;
    std::string message;
    WsjtxMessage want;
    const char* date;
    const char* time;
  };
  const std::string utc = DateTime(2461390, 45940355);
  const std::string later = Utf8("") + Utf8("") + kNull;  // exchanges, propagation mode
  // In the offset case, 3600000 ms is 01:00 on 16 December; taking away 7200 seconds gives 23:00
  // on the 15th. 0xFFFFFFFF is an offset of -1 second, so midnight becomes 00:00:01. Local time
  // has a known size, so reading goes on and the contact is dropped at the end for lack of a UTC
  // time. Zone kind 3 stops the reader at once without an error. The null time fails the range
  // check on its day and is ignored as well.
  const Case cases[] = {
      {"as 2.6.1 sends it", QsoLogged(utc, later), WsjtxMessage::kQsoLogged, "20261215", "124540"},
      {"as 1.x sends it, without the later fields", QsoLogged(utc), WsjtxMessage::kQsoLogged,
       "20261215", "124540"},
      {"bytes after the known fields", QsoLogged(utc, later + "\x01\x02"), WsjtxMessage::kQsoLogged,
       "20261215", "124540"},
      {"an offset from UTC, across midnight",
       QsoLogged(DateTime(2461391, 3600000, 2) + U32(2 * 3600)), WsjtxMessage::kQsoLogged,
       "20261215", "230000"},
      {"a negative offset", QsoLogged(DateTime(2461390, 0, 2) + U32(0xFFFFFFFF)),
       WsjtxMessage::kQsoLogged, "20261215", "000001"},
      {"local time", QsoLogged(DateTime(2461390, 45940355, 0)), WsjtxMessage::kIgnored, "", ""},
      {"a time zone", QsoLogged(DateTime(2461390, 45940355, 3) + Utf8("Europe/Berlin")),
       WsjtxMessage::kIgnored, "", ""},
      {"a null time", QsoLogged(DateTime(0x8000000000000000ULL, 0xFFFFFFFF)),
       WsjtxMessage::kIgnored, "", ""},
      {"a later field cut short", QsoLogged(utc, U32(5) + "ab"), WsjtxMessage::kMalformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact exact(c.message);
    std::string adif = "unchanged";
    std::string err;
    WsjtxQsoLogged logged;
    EXPECT_EQ(ReadWsjtxMessage(exact.view(), &adif, &err, &logged), c.want) << err;
    EXPECT_EQ(adif, "unchanged");
    // An unsupported time zone and a truncated field both stop the reader early; the empty error
    // is what tells kIgnored from kMalformed.
    EXPECT_EQ(err.empty(), c.want != WsjtxMessage::kMalformed) << err;
    if (c.want != WsjtxMessage::kQsoLogged) continue;
    EXPECT_EQ(logged.dx_call, "ZZ4ZZ");
    EXPECT_EQ(logged.date_on, c.date);
    EXPECT_EQ(logged.time_on, c.time);
    EXPECT_EQ(logged.texts, texts);
  }
  // Cut anywhere before its last required field ends, it is malformed.
  const std::string whole = QsoLogged(utc);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    Exact exact(std::string_view(whole).substr(0, cut));
    std::string adif;
    std::string err;
    EXPECT_EQ(ReadWsjtxMessage(exact.view(), &adif, &err), WsjtxMessage::kMalformed) << cut;
  }
}

}  // namespace
}  // namespace tarnwick
