// WSJT-X's binary UDP protocol (also spoken by JTDX, MSHV and recent JS8Call
// builds): big-endian Qt QDataStream messages that begin with the magic
// number 0xADBCCBDA.
#ifndef TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_
#define TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Whether datagram begins with the protocol's magic number.
bool IsWsjtxMessage(std::string_view datagram);

// What a binary message holds for the forwarding path.
enum class WsjtxMessage {
  kLoggedAdif,  // type 12, "Logged ADIF": *adif holds its ADIF text
  kQsoLogged,   // type 5, "QSO Logged", its time on in UTC: *logged holds it
  kIgnored,     // any other well-formed type, or a type 5 whose time on is
                // not given in UTC or as an offset from it: dropped silently
  kMalformed,   // truncated, or a length past the end: *err says why
};

// A "QSO Logged" message: the contact as the operator typed it, in UTF-8.
// WSJT-X sends it right before the "Logged ADIF" of the same contact, whose
// ADIF has "?" for every character outside Latin-1.
struct WsjtxQsoLogged {
  std::string dx_call;
  // The time on in UTC, to the second, as ADIF writes it: "20261215", "124540".
  std::string date_on;
  std::string time_on;
  // Every non-empty text field but the sender's id, in the message's order,
  // each under the name of the ADIF field that "Logged ADIF" writes it to.
  struct Text {
    std::string_view adif;  // lower case: "name", "comment", "stx_string"
    std::string text;
    bool operator==(const Text&) const = default;
  };
  std::vector<Text> texts;
};

// Reads a datagram that begins with the magic number. Every length is checked
// against the datagram's real size; nothing is read outside it. Bytes after
// the fields known here, which a later schema may add, are not read.
WsjtxMessage ReadWsjtxMessage(std::string_view datagram, std::string* adif, std::string* err,
                              WsjtxQsoLogged* logged = nullptr);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_WSJTX_VHG_WSJTX_H_
