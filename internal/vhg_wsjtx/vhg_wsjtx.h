// WSJT-X's binary UDP protocol (also spoken by JTDX, MSHV and recent JS8Call
// builds): big-endian Qt QDataStream messages that begin with the magic
// number 0xADBCCBDA.
#ifndef TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_
#define TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_

#include <string>
#include <string_view>

namespace tarnwick {

// Whether datagram begins with the protocol's magic number.
bool IsWsjtxMessage(std::string_view datagram);

// What a binary message holds for the forwarding path.
enum class WsjtxMessage {
  kLoggedAdif,  // type 12, "Logged ADIF": *adif holds its ADIF text
  kIgnored,     // any other well-formed type: dropped silently
  kMalformed,   // truncated, or a length past the end: *err says why
};

// Reads a datagram that begins with the magic number. Every length is checked
// against the datagram's real size; nothing is read outside it.
WsjtxMessage ReadWsjtxMessage(std::string_view datagram, std::string* adif, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_
