// AES-256-GCM and the random source with OpenSSL's EVP interface.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <utility>

#include "internal/vhg_config_manager/vhg_crypt_backend.h"

namespace tarnwick {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* Bytes(std::string* text) { return reinterpret_cast<unsigned char*>(text->data()); }

// The operation's name and OpenSSL's reason for the latest failure, if it
// gave one. Clears OpenSSL's error queue for the next caller.
std::string Failure(const char* operation) {
  std::string text = operation;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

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

// A context set up for AES-256-GCM with key and nonce, for sealing or opening.
CipherContext Start(bool sealing, std::string_view key, std::string_view nonce, std::string* err) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    *err = Failure("EVP_CIPHER_CTX_new");
    return nullptr;
  }
  const int enc = sealing ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), enc) != 1) {
    *err = Failure("AES-256-GCM set-up");
    return nullptr;
  }
  return ctx;
}

// Runs data through ctx into *out (same length: GCM is a stream mode).
bool Update(EVP_CIPHER_CTX* ctx, std::string_view data, std::string* out) {
  out->assign(data.size(), '\0');
  // An empty update with no output buffer would be taken as additional data.
  if (data.empty()) return true;
  int written = 0;
  return EVP_CipherUpdate(ctx, Bytes(out), &written, Bytes(data), static_cast<int>(data.size())) ==
             1 &&
         static_cast<size_t>(written) == data.size();
}

}  // namespace

bool RandomBytes(size_t count, std::string* bytes, std::string* err) {
  if (count > static_cast<size_t>(INT_MAX)) {
    *err = "too many random bytes asked for";
    return false;
  }
  std::string drawn(count, '\0');
  if (RAND_bytes(Bytes(&drawn), static_cast<int>(count)) != 1) {
    *err = Failure("random source");
    return false;
  }
  *bytes = std::move(drawn);
  return true;
}

bool SealAes256Gcm(std::string_view key, std::string_view nonce, std::string_view plain,
                   std::string* sealed, std::string* err) {
  if (!Fits(key, nonce, plain, err)) return false;
  CipherContext ctx = Start(true, key, nonce, err);
  if (!ctx) return false;
  std::string out;
  unsigned char tag[kTagBytes];
  int finalBytes = 0;
  if (!Update(ctx.get(), plain, &out) || EVP_EncryptFinal_ex(ctx.get(), tag, &finalBytes) != 1 ||
      finalBytes != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    *err = Failure("AES-256-GCM sealing");
    return false;
  }
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  *sealed = std::move(out);
  return true;
}

bool OpenAes256Gcm(std::string_view key, std::string_view nonce, std::string_view sealed,
                   std::string* plain, std::string* err) {
  if (!Fits(key, nonce, sealed, err)) return false;
  if (sealed.size() < kTagBytes) {
    *err = "sealed text shorter than its tag";
    return false;
  }
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherContext ctx = Start(false, key, nonce, err);
  if (!ctx) return false;
  std::string out;
  if (!Update(ctx.get(), ciphertext, &out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          Bytes(&tag)) != 1) {
    *err = Failure("AES-256-GCM opening");
    return false;
  }
  int finalBytes = 0;
  unsigned char none[1];
  if (EVP_DecryptFinal_ex(ctx.get(), none, &finalBytes) != 1) {
    ERR_clear_error();
    *err = "the sealed text fails verification (damaged, or sealed under another cipher key)";
    return false;
  }
  *plain = std::move(out);
  return true;
}

}  // namespace tarnwick
