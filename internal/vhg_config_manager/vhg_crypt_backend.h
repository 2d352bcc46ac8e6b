// The platform seam of the cipher: AES-256-GCM and the random source.
//
// The checked operations (RandomBytes, SealAes256Gcm, OpenAes256Gcm) are
// portable and live in vhg_crypt.cc: they check sizes and split the tag, then
// call the primitives at the end of this header, which each system implements
// once: vhg_crypt_openssl.cc with OpenSSL's EVP interface, vhg_crypt_bcrypt.cc
// with Windows' CNG. Only byte strings cross this line, never a library's
// types.
#ifndef TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_BACKEND_H_
#define TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_BACKEND_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr size_t kCipherKeyBytes = 32;  // AES-256
inline constexpr size_t kNonceBytes = 12;      // the standard GCM nonce
inline constexpr size_t kTagBytes = 16;        // the full GCM tag

// Fills *bytes with count bytes from the cryptographically secure random
// source. Returns false with *err set when the source fails.
bool RandomBytes(size_t count, std::string* bytes, std::string* err);

// Seals plain under key (kCipherKeyBytes) and nonce (kNonceBytes) with no
// additional data. *sealed becomes ciphertext followed by the tag.
bool SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string* sealed, std::string* err);

// Verifies and opens ciphertext|tag sealed under key and nonce. Returns false
// with *err set when it does not verify; *plain is then left unchanged.
bool OpenAes256Gcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                   std::string* plain, std::string* err);

// The primitives, one implementation per system. They trust their
// arguments: key kCipherKeyBytes, nonce kNonceBytes, text at most INT_MAX
// bytes, tag kTagBytes.

// Fills all of *bytes from the cryptographically secure random source.
bool FillRandomBytes(std::string* bytes, std::string* err);

// Seals plain: *ciphertext as long as plain, *tag kTagBytes.
bool GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
             std::string* ciphertext, std::string* tag, std::string* err);

enum class GcmOpenResult { kOpened, kMismatch, kFailed };
// Opens ciphertext and verifies tag. kMismatch: it does not verify. kFailed:
// the library failed, with *err set. *plain is set only for kOpened.
GcmOpenResult GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                      std::string_view tag, std::string* plain, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_CONFIG_MANAGER_VHG_CRYPT_BACKEND_H_
