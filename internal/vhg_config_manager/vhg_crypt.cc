#include "internal/vhg_config_manager/vhg_crypt.h"

#include <cstdlib>

#include "internal/vhg_config_manager/vhg_crypt_backend.h"

namespace tarnwick {
namespace {

constexpr char kCipherKeyVariable[] = "TARNWICK_CIPHER_KEY";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kCipherKeyDigits = 2 * kCipherKeyBytes;

// The value of one hex digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key setting is taken only whole: exactly 64 hex digits. A lenient
// reading would let a typo (a digit too many, a stray blank) pass unnoticed
// and seal the API key under a key nobody wrote down.
bool DecodeKey(const std::string& keyString, std::string* key, std::string* err) {
  bool allHex = keyString.size() == kCipherKeyDigits;
  for (char c : keyString) allHex = allHex && HexValue(c) >= 0;
  if (!allHex) {
    *err = "the cipher key is not 64 hexadecimal digits (check " + std::string(kCipherKeyVariable) +
           ")";
    return false;
  }
  *key = HexDecode(keyString);
  return true;
}

}  // namespace

std::string CipherKeySetting() {
  // Set but empty still counts as set: falling back to the public default
  // would quietly seal the API key under a key anyone can read.
  const char* value = std::getenv(kCipherKeyVariable);
  return value != nullptr ? value : kDefaultCipherKey;
}

std::string HexEncode(std::string_view bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

std::string HexDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

bool encrypt(const std::string& stringToEncrypt, const std::string& keyString,
             std::string* encryptedString, std::string* err) {
  std::string key;
  std::string nonce;
  std::string sealed;
  if (!DecodeKey(keyString, &key, err) || !RandomBytes(kNonceBytes, &nonce, err) ||
      !SealAes256Gcm(key, nonce, stringToEncrypt, &sealed, err)) {
    return false;
  }
  *encryptedString = HexEncode(nonce) + HexEncode(sealed);
  return true;
}

bool decrypt(const std::string& encryptedString, const std::string& keyString,
             std::string* decryptedString, std::string* err) {
  std::string key;
  if (!DecodeKey(keyString, &key, err)) return false;
  std::string bytes = HexDecode(encryptedString);
  if (bytes.size() < kNonceBytes + kTagBytes) {
    *err = "the sealed text holds " + std::to_string(bytes.size()) +
           " bytes, fewer than the 28 of nonce and tag";
    return false;
  }
  std::string_view all = bytes;
  return OpenAes256Gcm(key, all.substr(0, kNonceBytes), all.substr(kNonceBytes), decryptedString,
                       err);
}

}  // namespace tarnwick
