// Fuzzes the WSJT-X message reader.
//
// The input is read twice: once as a datagram, whose outcome must match a
// second, deliberately plain reading of the format below; and once as the ADIF
// text of a well-formed type-12 message, which must come back byte for byte,
// while the same message one byte short must not. Every datagram sits in a
// heap block of exactly its size, so the address sanitizer reports any read
// past its end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/vhg_wsjtx/vhg_wsjtx.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMagic = 0xADBCCBDA;
constexpr std::uint64_t kLoggedAdifType = 12;
constexpr std::uint64_t kQsoLoggedType = 5;
constexpr std::uint64_t kNullLength = 0xFFFFFFFF;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_wsjtx: %s\n", what);
    std::abort();
  }
}

std::uint64_t Be32(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
         std::uint64_t{p[3]};
}

struct Expected {
  WsjtxMessage kind;
  std::string_view text;
  bool qso_logged = false;  // a type 5: read, ignored or malformed, not checked here
};

// The format read with 64-bit sums, where no 32-bit length can wrap.
Expected Oracle(const std::uint8_t* data, std::uint64_t size) {
  if (size < 12 || Be32(data) != kMagic) return {WsjtxMessage::kMalformed, {}};
  if (Be32(data + 8) == kQsoLoggedType) return {WsjtxMessage::kQsoLogged, {}, true};
  if (Be32(data + 8) != kLoggedAdifType) return {WsjtxMessage::kIgnored, {}};
  std::uint64_t at = 12;
  std::string_view field;
  for (int i = 0; i < 2; ++i) {  // the id, then the ADIF text
    if (at + 4 > size) return {WsjtxMessage::kMalformed, {}};
    std::uint64_t length = Be32(data + at);
    at += 4;
    if (length == kNullLength) length = 0;
    if (at + length > size) return {WsjtxMessage::kMalformed, {}};
    field = {reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(length)};
    at += length;
  }
  return {WsjtxMessage::kLoggedAdif, field};
}

// Reads the datagram from a heap block of exactly its size, checks the outcome
// against the plain reading and returns it, the ADIF text in *adif.
WsjtxMessage CheckDatagram(std::string_view bytes, std::string* adif) {
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  std::string_view datagram(reinterpret_cast<const char*>(exact.get()), bytes.size());
  std::string err;
  WsjtxQsoLogged logged;
  WsjtxMessage got = ReadWsjtxMessage(datagram, adif, &err, &logged);
  Expected want = Oracle(exact.get(), bytes.size());
  if (want.qso_logged) {
    Check(got != WsjtxMessage::kLoggedAdif, "a QSO Logged message read as Logged ADIF");
    if (got == WsjtxMessage::kQsoLogged) {
      Check(logged.date_on.size() == 8 && logged.time_on.size() == 6, "time on not in ADIF's form");
    }
  } else {
    Check(got == want.kind, "outcome differs from the plain reading");
  }
  if (got == WsjtxMessage::kLoggedAdif) {
    Check(*adif == want.text, "ADIF text is not the bytes of the string field");
  }
  if (got == WsjtxMessage::kMalformed) Check(!err.empty(), "malformed without a reason");
  return got;
}

void AppendBe32(std::string* out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void FuzzOne(std::string_view input) {
  std::string adif;
  CheckDatagram(input, &adif);

  std::string message;
  AppendBe32(&message, kMagic);
  AppendBe32(&message, input.size() % 4);  // schema
  AppendBe32(&message, kLoggedAdifType);
  AppendBe32(&message, 6);
  message += "WSJT-X";
  AppendBe32(&message, input.size());
  message += input;
  Check(CheckDatagram(message, &adif) == WsjtxMessage::kLoggedAdif, "well-formed message not read");
  Check(adif == input, "ADIF text differs from what was sent");
  message.pop_back();
  Check(CheckDatagram(message, &adif) == WsjtxMessage::kMalformed,
        "message one byte short not reported");
}

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
