// Sealing the API key: AES-256-GCM with a fresh 12-byte nonce and a 16-byte
// tag, no additional data, written as lowercase hex of nonce|ciphertext|tag.
//
// Hex, the key setting and the size checks are portable (vhg_crypt.cc); the
// AES-GCM primitives and the random source are the platform seam
// (vhg_crypt_backend.h: OpenSSL on POSIX, CNG on Windows).
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_H_

#include <string>
#include <string_view>

namespace tarnwick {

// The built-in cipher key. It is public: the file's privacy rests on its
// permissions unless TARNWICK_CIPHER_KEY supplies another.
inline constexpr char kDefaultCipherKey[] =
    "7c41d05b93e2a8f6b0c57d19e4a3f82c6d0b95e17a4c3f8d2b6e09a51c6b4d38";

// The cipher key setting: TARNWICK_CIPHER_KEY when set, else the default.
std::string CipherKeySetting();

// Lowercase hex, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Decodes pair by pair and stops, without complaint, at the first pair that
// holds a non-hex character; a last odd character is dropped.
std::string HexDecode(std::string_view text);

// Seals stringToEncrypt under keyString (64 hex digits). Returns false with
// *err set when the key does not decode to 32 bytes or the random source or
// cipher fails.
bool encrypt(const std::string& stringToEncrypt, const std::string& keyString,
             std::string* encryptedString, std::string* err);

// Opens a sealed text. Returns false with *err set when the key is not 32
// bytes, the text decodes to fewer than 28 bytes, or it fails verification.
bool decrypt(const std::string& encryptedString, const std::string& keyString,
             std::string* decryptedString, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_H_
