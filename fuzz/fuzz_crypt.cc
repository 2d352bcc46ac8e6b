// Fuzzes hex decoding and the opening of a sealed text.
//
// HexDecode must take exactly the leading run of hex pairs, and HexEncode
// give those pairs back in lowercase. Opening must fail with a reason unless
// the text is a genuine sealed text; what does open must survive sealing
// and opening again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/vhg_config_manager/vhg_crypt.h"

namespace tarnwick {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_crypt: %s\n", what);
    std::abort();
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string text(reinterpret_cast<const char*>(data), size);

  size_t pairs = 0;
  while (2 * pairs + 1 < text.size() && IsHex(text[2 * pairs]) && IsHex(text[2 * pairs + 1])) {
    ++pairs;
  }
  std::string bytes = HexDecode(text);
  Check(bytes.size() == pairs, "decoded a different number of pairs");
  std::string lower;
  for (size_t i = 0; i < 2 * pairs; ++i) lower.push_back(Lower(text[i]));
  Check(HexEncode(bytes) == lower, "encoding does not give the pairs back");

  std::string plain;
  std::string err;
  if (!decrypt(text, kDefaultCipherKey, &plain, &err)) {
    Check(!err.empty(), "failure without a reason");
    return 0;
  }
  std::string sealed;
  std::string again;
  Check(encrypt(plain, kDefaultCipherKey, &sealed, &err), "cannot seal what opened");
  Check(decrypt(sealed, kDefaultCipherKey, &again, &err) && again == plain, "round trip");
  return 0;
}
