#include "internal/vhg_wsjtx/vhg_wsjtx.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnwick {
namespace {

// Every message begins with this number, written as a big-endian quint32.
constexpr std::uint32_t kMagic = 0xADBCCBDA;
constexpr std::size_t kU32Size = 4;
// Magic number, schema number and message type.
constexpr std::size_t kHeaderSize = 3 * kU32Size;
// The "Logged ADIF" message: the sender's id, then the ADIF text.
constexpr std::uint32_t kLoggedAdifType = 12;
// The "QSO Logged" message: the sender's id, then the contact's fields.
constexpr std::uint32_t kQsoLoggedType = 5;
// A QDateTime: the Julian day (qint64), milliseconds since midnight (quint32)
// and the time zone kind (quint8); an offset from UTC in seconds (qint32) follows
// the kind Qt::OffsetFromUTC.
constexpr std::size_t kDateTimeSize = 8 + kU32Size + 1;
constexpr unsigned char kZoneUtc = 1;
constexpr unsigned char kZoneOffsetFromUtc = 2;
constexpr std::int64_t kUnixEpochJulianDay = 2440588;
// Julian days from year 1 to year 9999: what ADIF's dates can hold.
constexpr std::int64_t kFirstJulianDay = 1721426;
constexpr std::int64_t kLastJulianDay = 5373484;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kMillisecondsPerDay = 86400000;
// QDataStream's length for a null QByteArray: no bytes follow it.
constexpr std::uint32_t kNullLength = 0xFFFFFFFF;

std::uint32_t BigEndianU32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kU32Size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::string Truncated(std::string_view name, std::size_t pos, std::size_t needed,
                      std::size_t left) {
  return "WSJT-X message truncated: the " + std::string(name) + " at byte " + std::to_string(pos) +
         " needs " + std::to_string(needed) + " bytes, " + std::to_string(left) + " left";
}

// Reads the `utf8` field (a quint32 byte length, then the bytes) that starts
// at *pos into *text and moves *pos past it. A null field reads as empty.
// Sizes are compared as what is left of the datagram, never as pos + length,
// so a length near 2^32 cannot wrap around.
bool ReadUtf8(std::string_view datagram, const char* name, std::size_t* pos, std::string_view* text,
              std::string* err) {
  std::size_t left = datagram.size() - *pos;
  if (left < kU32Size) {
    *err = Truncated("length of the " + std::string(name), *pos, kU32Size, left);
    return false;
  }
  std::uint32_t length = BigEndianU32(datagram, *pos);
  *pos += kU32Size;
  left -= kU32Size;
  if (length == kNullLength) {
    *text = {};
    return true;
  }
  if (length > left) {
    *err = "WSJT-X message truncated: the " + std::string(name) + " at byte " +
           std::to_string(*pos) + " claims " + std::to_string(length) + " bytes, " +
           std::to_string(left) + " left";
    return false;
  }
  *text = datagram.substr(*pos, length);
  *pos += length;
  return true;
}

// Reads the QDateTime at *pos and moves *pos past it. *date and *time get
// the time in UTC as ADIF writes it, or stay empty when it is not given in
// UTC or as an offset from it, or lies outside ADIF's years. Returns false
// when the datagram ends first, or when the zone kind is one whose size is not
// known here (a time zone): nothing after it can be read then.
bool ReadDateTime(std::string_view datagram, const char* name, std::size_t* pos, std::string* date,
                  std::string* time, std::string* err) {
  const std::size_t left = datagram.size() - *pos;
  if (left < kDateTimeSize) {
    *err = Truncated(name, *pos, kDateTimeSize, left);
    return false;
  }
  const auto julianDay = static_cast<std::int64_t>(
      (std::uint64_t{BigEndianU32(datagram, *pos)} << 32) | BigEndianU32(datagram, *pos + 4));
  const std::uint32_t milliseconds = BigEndianU32(datagram, *pos + 8);
  const auto zone = static_cast<unsigned char>(datagram[*pos + 12]);
  *pos += kDateTimeSize;
  std::int64_t offset = 0;
  if (zone == kZoneOffsetFromUtc) {
    if (datagram.size() - *pos < kU32Size) {
      *err = Truncated(name, *pos, kU32Size, datagram.size() - *pos);
      return false;
    }
    offset = static_cast<std::int32_t>(BigEndianU32(datagram, *pos));
    *pos += kU32Size;
  } else if (zone != kZoneUtc) {
    // Local time has the same size as UTC; a time zone's does vary.
    return zone == 0;
  }
  if (julianDay < kFirstJulianDay || julianDay > kLastJulianDay ||
      milliseconds >= kMillisecondsPerDay) {
    return true;
  }
  const std::int64_t seconds =
      (julianDay - kUnixEpochJulianDay) * kSecondsPerDay + milliseconds / 1000 - offset;
  const std::chrono::sys_seconds utc{std::chrono::seconds(seconds)};
  const auto day = std::chrono::floor<std::chrono::days>(utc);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{utc - day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  date->assign(text);
  std::snprintf(text, sizeof text, "%02d%02d%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  time->assign(text);
  return true;
}

// A text field of "QSO Logged": its name in lines, and the ADIF field that
// "Logged ADIF" writes the same text to.
struct Field {
  const char* name;
  std::string_view adif;
};

// The fields of a "QSO Logged" message after the id. The last three came with
// later versions and are read when the message holds them.
WsjtxMessage ReadQsoLogged(std::string_view datagram, std::size_t pos, std::string* err,
                           WsjtxQsoLogged* logged) {
  err->clear();
  WsjtxQsoLogged read;
  std::string dateOff;
  std::string timeOff;
  std::string_view text;
  auto keep = [&read, &text](std::string_view adif) {
    if (!text.empty()) read.texts.push_back({adif, std::string(text)});
  };
  if (!ReadDateTime(datagram, "time off", &pos, &dateOff, &timeOff, err) ||
      !ReadUtf8(datagram, "DX call", &pos, &text, err)) {
    return err->empty() ? WsjtxMessage::kIgnored : WsjtxMessage::kMalformed;
  }
  read.dx_call.assign(text);
  keep("call");
  if (!ReadUtf8(datagram, "DX grid", &pos, &text, err)) return WsjtxMessage::kMalformed;
  keep("gridsquare");
  if (datagram.size() - pos < 2 * kU32Size) {
    *err = Truncated("frequency", pos, 2 * kU32Size, datagram.size() - pos);
    return WsjtxMessage::kMalformed;
  }
  pos += 2 * kU32Size;
  for (const auto& [name, adif] : {Field{"mode", "mode"},
                                   {"report sent", "rst_sent"},
                                   {"report received", "rst_rcvd"},
                                   {"power", "tx_pwr"},
                                   {"comments", "comment"},
                                   {"name", "name"}}) {
    if (!ReadUtf8(datagram, name, &pos, &text, err)) return WsjtxMessage::kMalformed;
    keep(adif);
  }
  if (!ReadDateTime(datagram, "time on", &pos, &read.date_on, &read.time_on, err)) {
    return err->empty() ? WsjtxMessage::kIgnored : WsjtxMessage::kMalformed;
  }
  for (const auto& [name, adif] : {Field{"operator", "operator"},
                                   {"my call", "station_callsign"},
                                   {"my grid", "my_gridsquare"}}) {
    if (!ReadUtf8(datagram, name, &pos, &text, err)) return WsjtxMessage::kMalformed;
    keep(adif);
  }
  for (const auto& [name, adif] : {Field{"exchange sent", "stx_string"},
                                   {"exchange received", "srx_string"},
                                   {"propagation mode", "prop_mode"}}) {
    if (pos == datagram.size()) break;
    if (!ReadUtf8(datagram, name, &pos, &text, err)) return WsjtxMessage::kMalformed;
    keep(adif);
  }
  if (read.time_on.empty()) return WsjtxMessage::kIgnored;
  if (logged != nullptr) *logged = std::move(read);
  return WsjtxMessage::kQsoLogged;
}

}  // namespace

bool IsWsjtxMessage(std::string_view datagram) {
  return datagram.size() >= kU32Size && BigEndianU32(datagram, 0) == kMagic;
}

WsjtxMessage ReadWsjtxMessage(std::string_view datagram, std::string* adif, std::string* err,
                              WsjtxQsoLogged* logged) {
  if (datagram.size() < kHeaderSize) {
    *err = "WSJT-X message truncated: " + std::to_string(datagram.size()) +
           " bytes, the header needs " + std::to_string(kHeaderSize);
    return WsjtxMessage::kMalformed;
  }
  if (!IsWsjtxMessage(datagram)) {
    *err = "not a WSJT-X message: no magic number";
    return WsjtxMessage::kMalformed;
  }
  // The schema number (the second quint32) does not change the fields read
  // here, so every schema is accepted.
  const std::uint32_t type = BigEndianU32(datagram, 2 * kU32Size);
  if (type != kLoggedAdifType && type != kQsoLoggedType) return WsjtxMessage::kIgnored;
  std::size_t pos = kHeaderSize;
  std::string_view id;
  if (!ReadUtf8(datagram, "id", &pos, &id, err)) return WsjtxMessage::kMalformed;
  if (type == kQsoLoggedType) return ReadQsoLogged(datagram, pos, err, logged);
  std::string_view text;
  if (!ReadUtf8(datagram, "ADIF text", &pos, &text, err)) return WsjtxMessage::kMalformed;
  // A null ADIF text reads as empty, as Qt's own reader sees it; bytes after
  // the text, which a later schema may add, are not read.
  adif->assign(text);
  return WsjtxMessage::kLoggedAdif;
}

}  // namespace tarnwick
