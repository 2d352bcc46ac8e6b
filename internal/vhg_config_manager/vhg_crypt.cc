/*
 * Seals the API key as hex text for the configuration file and opens it again, using AES-256-GCM.
 * Sealing decodes the cipher key, draws a fresh nonce, encrypts, and writes nonce, ciphertext and
 * tag as one hex string; opening takes that string apart in the same order. The cipher itself and
 * the random source are in the backend, while sizes and key format are checked here before it is
 * called. Functions that can fail return false and give the reason in err.
 */
#include "internal/vhg_config_manager/vhg_crypt.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include "internal/vhg_config_manager/vhg_crypt_backend.h"

namespace tarnwick {
namespace {

constexpr char kCipherKeyVariable[] = "TARNWICK_CIPHER_KEY";
constexpr char kHexDigits[] = "0123456789abcdef";
// Two hex digits for each of the 32 key bytes, hence 64.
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
  // The length and the digits must both be checked: HexDecode silently stops at a bad digit and
  // would return a short key.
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

// Shared by sealing and opening. When opening, data includes the tag.
bool Fits(std::string_view key, std::string_view nonce, std::string_view data, std::string* err) {
  if (key.size() != kCipherKeyBytes || nonce.size() != kNonceBytes) {
    *err = "AES-256-GCM needs a 32-byte key and a 12-byte nonce";
    return false;
  }
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    *err = "text too long to seal";
    return false;
  }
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
    // Made unsigned first, because a negative char would shift to a negative index. Byte 0xe9
    // gives "e9".
    unsigned char byte = static_cast<unsigned char>(c);
    text.push_back(kHexDigits[byte >> 4]);
    text.push_back(kHexDigits[byte & 0x0f]);
  }
  return text;
}

// Decodes up to the first pair that is not hex and drops an odd last digit, so "4a4bz0" gives two
// bytes. It reports no error; callers check the length.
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

bool RandomBytes(size_t count, std::string* bytes, std::string* err) {
  if (count > static_cast<size_t>(INT_MAX)) {
    *err = "too many random bytes asked for";
    return false;
  }
  // Drawn into a local string, so the caller's bytes stay unchanged if the source fails.
  std::string drawn(count, '\0');
  if (!FillRandomBytes(&drawn, err)) return false;
  *bytes = std::move(drawn);
  return true;
}

// The tag goes directly after the ciphertext, where OpenAes256Gcm looks for it. The nonce is not
// included; encrypt puts it in front.
bool SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string* sealed, std::string* err) {
  if (!Fits(key, nonce, plain, err)) return false;
  std::string ciphertext;
  std::string tag;
  if (!GcmSeal(key, nonce, plain, &ciphertext, &tag, err)) return false;
  *sealed = std::move(ciphertext) + tag;
  return true;
}

bool OpenAes256Gcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                   std::string* plain, std::string* err) {
  if (!Fits(key, nonce, sealed, err)) return false;
  // Without this the subtraction below would wrap around for short input.
  if (sealed.size() < kTagBytes) {
    *err = "sealed text shorter than its tag";
    return false;
  }
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagBytes);
  switch (GcmOpen(key, nonce, ciphertext, sealed.substr(ciphertext.size()), plain, err)) {
    case GcmOpenResult::kOpened:
      return true;
    case GcmOpenResult::kMismatch:
      *err = "the sealed text fails verification (damaged, or sealed under another cipher key)";
      return false;
    // Here err is left as GcmOpen set it, since a backend failure says nothing about the key or
    // the text.
    case GcmOpenResult::kFailed:
      break;
  }
  return false;
}

bool encrypt(const std::string& stringToEncrypt, const std::string& keyString,
             std::string* encryptedString, std::string* err) {
  std::string key;
  std::string nonce;
  std::string sealed;
  // The nonce is drawn anew on each call, because GCM loses its protection if one is used twice
  // under the same key. A 7-byte text becomes 12 + 7 + 16 = 35 bytes, or 70 hex digits.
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
  // Catches text that is not hex or was cut short. An empty plain text still has 28 bytes, so
  // exactly 28 is accepted.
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
