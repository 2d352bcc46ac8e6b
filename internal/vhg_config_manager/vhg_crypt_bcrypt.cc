// AES-256-GCM and the random source with Windows' CNG (bcrypt.dll).

// windows.h first, bcrypt.h builds on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <utility>

#include "internal/vhg_config_manager/vhg_crypt_backend.h"

namespace tarnwick {
namespace {

// NTSTATUS values of bcrypt.h that mingw's headers leave to ntstatus.h.
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// CNG takes non-const pointers for input it only reads; an empty text still
// gets a valid one.
PUCHAR Bytes(std::string_view text) {
  static char none = 0;
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.empty() ? &none : text.data()));
}
PUCHAR Bytes(std::string* text) { return reinterpret_cast<PUCHAR>(text->data()); }

std::string Failure(const char* operation, NTSTATUS status) {
  // The prefix, eight digits and the terminator take 11 characters, so 16 are enough; a tag
  // mismatch would read 0xc000a002.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return std::string(operation) + ": status " + code;
}

// An AES-GCM key, and the algorithm handle it was made from.
class GcmKey {
 public:
  GcmKey() = default;
  // The key goes before the algorithm handle it was made from. Either may still be null when Make
  // stopped half-way, and is then skipped.
  ~GcmKey() {
    if (key_ != nullptr) ::BCryptDestroyKey(key_);
    if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;

  // Call it once per object: a second call would overwrite handles the destructor still has to
  // release. After a false return get() gives null, and the destructor releases whatever was
  // opened.
  bool Make(std::string_view key, std::string* err) {
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (status != kSuccess) {
      // Back to null, so that the destructor does not close a handle that was never opened.
      algorithm_ = nullptr;
      *err = Failure("AES-256-GCM set-up (open AES)", status);
      return false;
    }
    // GCM is set on the algorithm handle before the key is generated, because the key takes its
    // chaining mode from there. The size passed is in bytes and includes the terminator, hence
    // sizeof on the wide literal.
    status =
        ::BCryptSetProperty(algorithm_, BCRYPT_CHAINING_MODE,
                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                            sizeof BCRYPT_CHAIN_MODE_GCM, 0);
    if (status != kSuccess) {
      *err = Failure("AES-256-GCM set-up (GCM mode)", status);
      return false;
    }
    status = ::BCryptGenerateSymmetricKey(algorithm_, &key_, nullptr, 0, Bytes(key),
                                          static_cast<ULONG>(key.size()), 0);
    if (status != kSuccess) {
      key_ = nullptr;
      *err = Failure("AES-256-GCM set-up (key)", status);
      return false;
    }
    return true;
  }
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// The nonce and tag of one GCM operation; no additional data.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(std::string_view nonce, std::string* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  // info keeps bare pointers, so the bytes of nonce and *tag must stay alive and in place until
  // the CNG call is over. The tag's length is its size at this moment, so the caller sizes it
  // first.
  info.pbNonce = Bytes(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = Bytes(tag);
  info.cbTag = static_cast<ULONG>(tag->size());
  return info;
}

}  // namespace

bool FillRandomBytes(std::string* bytes, std::string* err) {
  // The null algorithm handle goes with the flag that picks the system's own generator. The size
  // of *bytes on entry decides how much is drawn.
  const NTSTATUS status = ::BCryptGenRandom(
      nullptr, Bytes(bytes), static_cast<ULONG>(bytes->size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != kSuccess) {
    *err = Failure("random source", status);
    return false;
  }
  return true;
}

bool GcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
             std::string* ciphertext, std::string* tag, std::string* err) {
  GcmKey gcm;
  if (!gcm.Make(key, err)) return false;
  std::string tagOut(kTagBytes, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, &tagOut);
  // GCM is a stream mode: the ciphertext is as long as the text.
  std::string out(plain.size(), '\0');
  ULONG written = 0;
  // The nonce travels in info, so the separate IV argument is null with length 0. The tag comes
  // back through info into tagOut.
  const NTSTATUS status =
      ::BCryptEncrypt(gcm.get(), Bytes(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                      Bytes(&out), static_cast<ULONG>(out.size()), &written, 0);
  // The outputs are assigned only past this check, so a failure leaves *ciphertext and *tag as
  // they were.
  if (status != kSuccess || written != out.size()) {
    *err = Failure("AES-256-GCM sealing", status);
    return false;
  }
  *ciphertext = std::move(out);
  *tag = std::move(tagOut);
  return true;
}

GcmOpenResult GcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                      std::string_view tag, std::string* plain, std::string* err) {
  GcmKey gcm;
  if (!gcm.Make(key, err)) return GcmOpenResult::kFailed;
  // A copy, because ModeInfo takes a mutable string while the caller's tag is read-only.
  std::string expected(tag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, &expected);
  std::string out(ciphertext.size(), '\0');
  ULONG written = 0;
  const NTSTATUS status =
      ::BCryptDecrypt(gcm.get(), Bytes(ciphertext), static_cast<ULONG>(ciphertext.size()), &info,
                      nullptr, 0, Bytes(&out), static_cast<ULONG>(out.size()), &written, 0);
  // Tested before the general failure: a mismatch is a verdict on the input, not a library error,
  // so *err is not written here. The decrypted bytes in out are dropped.
  if (status == kAuthTagMismatch) return GcmOpenResult::kMismatch;
  if (status != kSuccess || written != out.size()) {
    *err = Failure("AES-256-GCM opening", status);
    return GcmOpenResult::kFailed;
  }
  *plain = std::move(out);
  return GcmOpenResult::kOpened;
}

}  // namespace tarnwick
