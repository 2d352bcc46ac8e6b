// AES-256-GCM and the random source with OpenSSL's EVP interface.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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

bool FillRandomBytes(std::string* bytes, std::string* err) {
  if (RAND_bytes(Bytes(bytes), static_cast<int>(bytes->size())) != 1) {
    *err = Failure("random source");
    return false;
  }
  return true;
}

bool GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
             std::string* ciphertext, std::string* tag, std::string* err) {
  CipherContext ctx = Start(true, key, nonce, err);
  if (!ctx) return false;
  std::string out;
  std::string tagOut(kTagBytes, '\0');
  int finalBytes = 0;
  unsigned char none[1];
  if (!Update(ctx.get(), plain, &out) || EVP_EncryptFinal_ex(ctx.get(), none, &finalBytes) != 1 ||
      finalBytes != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          Bytes(&tagOut)) != 1) {
    *err = Failure("AES-256-GCM sealing");
    return false;
  }
  *ciphertext = std::move(out);
  *tag = std::move(tagOut);
  return true;
}

GcmOpenResult GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                      std::string_view tag, std::string* plain, std::string* err) {
  CipherContext ctx = Start(false, key, nonce, err);
  if (!ctx) return GcmOpenResult::kFailed;
  std::string expected(tag);
  std::string out;
  if (!Update(ctx.get(), ciphertext, &out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          Bytes(&expected)) != 1) {
    *err = Failure("AES-256-GCM opening");
    return GcmOpenResult::kFailed;
  }
  int finalBytes = 0;
  unsigned char none[1];
  if (EVP_DecryptFinal_ex(ctx.get(), none, &finalBytes) != 1) {
    ERR_clear_error();
    return GcmOpenResult::kMismatch;
  }
  *plain = std::move(out);
  return GcmOpenResult::kOpened;
}

}  // namespace tarnwick
