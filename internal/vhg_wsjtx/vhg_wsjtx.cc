#include "internal/vhg_wsjtx/vhg_wsjtx.h"

#include <cstddef>
#include <cstdint>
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
// QDataStream's length for a null QByteArray: no bytes follow it.
constexpr std::uint32_t kNullLength = 0xFFFFFFFF;

std::uint32_t BigEndianU32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < kU32Size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Reads the `utf8` field (a quint32 byte length, then the bytes) that starts
// at *pos into *text and moves *pos past it. A null field reads as empty.
// Sizes are compared as what is left of the datagram, never as pos + length,
// so a length near 2^32 cannot wrap around.
bool ReadUtf8(std::string_view datagram, const char* name, std::size_t* pos, std::string_view* text,
              std::string* err) {
  std::size_t left = datagram.size() - *pos;
  if (left < kU32Size) {
    *err = "WSJT-X message truncated: the length of the " + std::string(name) + " at byte " +
           std::to_string(*pos) + " needs 4 bytes, " + std::to_string(left) + " left";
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

}  // namespace

bool IsWsjtxMessage(std::string_view datagram) {
  return datagram.size() >= kU32Size && BigEndianU32(datagram, 0) == kMagic;
}

WsjtxMessage ReadWsjtxMessage(std::string_view datagram, std::string* adif, std::string* err) {
  if (datagram.size() < kHeaderSize) {
    *err = "WSJT-X message truncated: " + std::to_string(datagram.size()) +
           " bytes, the header needs " + std::to_string(kHeaderSize);
    return WsjtxMessage::kMalformed;
  }
  if (!IsWsjtxMessage(datagram)) {
    *err = "not a WSJT-X message: no magic number";
    return WsjtxMessage::kMalformed;
  }
  // The schema number (the second quint32) does not change the two fields
  // read here, so every schema is accepted.
  if (BigEndianU32(datagram, 2 * kU32Size) != kLoggedAdifType) {
    return WsjtxMessage::kIgnored;
  }
  std::size_t pos = kHeaderSize;
  std::string_view id;
  std::string_view text;
  if (!ReadUtf8(datagram, "id", &pos, &id, err) ||
      !ReadUtf8(datagram, "ADIF text", &pos, &text, err)) {
    return WsjtxMessage::kMalformed;
  }
  // A null ADIF text reads as empty, as Qt's own reader sees it; bytes after
  // the text, which a later schema may add, are not read.
  adif->assign(text);
  return WsjtxMessage::kLoggedAdif;
}

}  // namespace tarnwick
