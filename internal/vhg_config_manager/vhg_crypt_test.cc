/*
 * Checks the sealed text format, the cipher key rules and the hex coding. A text sealed elsewhere
 * and a published vector pin the format from outside, since sealing and opening with the same code
 * could agree on a wrong one. The other cipher tests mostly seal a text, alter the text or the
 * key, and look at what Open or decrypt makes of it. The key setting is read from the process
 * environment, which the tests share, so ScopedCipherKey puts it back after each change.
 */
#include "internal/vhg_config_manager/vhg_crypt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "internal/vhg_config_manager/vhg_crypt_backend.h"
#include "internal/vhg_testing/vhg_test_platform.h"
#include "internal/vhg_testing/vhg_test_seal.h"

namespace tarnwick {
namespace {

// Sealed once under the default key by an independent AES-256-GCM
// implementation (Python's cryptography package, AESGCM), never by this
// program: opening it proves the file format is plain AES-256-GCM.
constexpr char kForeignSealed[] =
    "48b0fb5824eded5c9f727149f15e97899f89a73eea381811af96084788cbf75db6846ea5ef791576b2538abd7398"
    "7dcd5582caf093390157ff3c8d4f74c74790";
constexpr char kForeignPlain[] = "cl64a1f0e2d3c4b5a69788f7e6d5c4b3a2b1";

// The opened text, or nothing when it cannot be opened (then *err is set).
std::optional<std::string> Open(const std::string& sealed,
                                const std::string& key = kDefaultCipherKey,
                                std::string* err = nullptr) {
  std::string plain;
  std::string ignored;
  // decrypt is handed a real string for its message even when the caller wants none.
  if (!decrypt(sealed, key, &plain, err != nullptr ? err : &ignored)) return std::nullopt;
  return plain;
}

// Sets or unsets TARNWICK_CIPHER_KEY for one scope, restoring it afterwards.
class ScopedCipherKey {
 public:
  explicit ScopedCipherKey(const char* value) {
    // Copied into old_ before the variable changes, as the pointer from getenv may not survive
    // that. An empty old_ means the variable was not set, which differs from set to an empty text.
    if (const char* old = std::getenv("TARNWICK_CIPHER_KEY")) old_ = old;
    if (value != nullptr) {
      SetEnvironment("TARNWICK_CIPHER_KEY", value);
    } else {
      UnsetEnvironment("TARNWICK_CIPHER_KEY");
    }
  }
  ~ScopedCipherKey() {
    if (old_) {
      SetEnvironment("TARNWICK_CIPHER_KEY", old_->c_str());
    } else {
      UnsetEnvironment("TARNWICK_CIPHER_KEY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The format has no length field, so the last 16 decoded bytes count as the tag. Cutting two
// digits or adding "00" therefore shifts the tag by one byte and verification fails, while
// trailing text that the hex decoding drops does no harm.
TEST(CryptTest, OpensATextSealedByAnotherImplementation) {
  std::string sealed = kForeignSealed;
  std::string upper;
  for (char c : sealed) upper.push_back(static_cast<char>(std::toupper(c)));
  struct Case {
    std::string text;
    bool opens;
  } cases[] = {
      {sealed, true},
      {upper, true},         // uppercase digits are accepted
      {sealed + " ", true},  // decoding stops at the blank
      {sealed + " remark", true},
      {sealed + "7", true},   // a last odd digit is dropped
      {" " + sealed, false},  // decodes to no bytes at all
      {sealed.substr(0, sealed.size() - 2), false},
      {sealed + "00", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> plain = Open(c.text);
    EXPECT_EQ(plain.has_value(), c.opens) << "'" << c.text << "'";
    if (plain) {
      EXPECT_EQ(*plain, kForeignPlain) << "'" << c.text << "'";
    }
  }
}

// GCM test case 15 of the published AES-GCM test vectors (AES-256, 96-bit IV).
TEST(CryptTest, BackendMatchesPublishedVector) {
  std::string key = HexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string nonce = HexDecode("cafebabefacedbaddecaf888");
  std::string plain = HexDecode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // The first 128 digits are the 64 bytes of ciphertext, the last 32 the tag, in the order
  // SealAes256Gcm joins them.
  std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c";
  std::string sealed;
  std::string err;
  // The vector fixes the nonce, so the test goes in below encrypt, which takes none from its
  // caller. ASSERT ends the test here, as the opening below needs this result.
  ASSERT_TRUE(SealAes256Gcm(key, nonce, plain, &sealed, &err)) << err;
  EXPECT_EQ(HexEncode(sealed), expected);
  std::string opened;
  ASSERT_TRUE(OpenAes256Gcm(key, nonce, sealed, &opened, &err)) << err;
  EXPECT_EQ(opened, plain);
}

// Nonce and tag alone are 12 + 16 = 28 bytes, or 56 digits. The 36 characters of kForeignPlain
// make 64 bytes, or 128 digits.
TEST(CryptTest, EmptyTextSealsToFiftySixLowercaseDigits) {
  std::string sealed = Seal("");
  EXPECT_EQ(sealed.size(), 56u);
  EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos) << sealed;
  // This compares an optional: a failed opening gives nullopt, which is not equal to an empty
  // text.
  EXPECT_EQ(Open(sealed), "");
  EXPECT_EQ(Seal(kForeignPlain).size(), 128u);
}

TEST(CryptTest, EverySealingDrawsAFreshNonce) {
  std::set<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::string sealed = Seal("same key");
    EXPECT_EQ(Open(sealed), "same key");
    // The nonce comes first, and its 12 bytes take 24 digits. Repeating one under the same key
    // would break GCM's protection, so all eight must differ.
    texts.insert(sealed.substr(0, 2 * kNonceBytes));
  }
  EXPECT_EQ(texts.size(), 8u);
}

TEST(CryptTest, ChangingAnyDigitFailsToOpen) {
  const std::string sealed = Seal("abc123");
  // Six characters seal to 12 + 6 + 16 = 34 bytes, so the 68 digits cover nonce, ciphertext and
  // tag in turn.
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string damaged = sealed;
    // The new digit always differs from the old one and is still hex, so the length stays right
    // and only verification can fail.
    damaged[i] = damaged[i] == '0' ? '1' : '0';
    std::string err;
    EXPECT_FALSE(Open(damaged, kDefaultCipherKey, &err)) << "digit " << i;
    EXPECT_NE(err.find("fails verification"), std::string::npos) << err;
  }
}

TEST(CryptTest, TooShortToHoldNonceAndTag) {
  std::string err;
  // 54 digits decode to 27 bytes, one short of the minimum.
  EXPECT_FALSE(Open(std::string(54, 'a'), kDefaultCipherKey, &err));
  EXPECT_EQ(err, "the sealed text holds 27 bytes, fewer than the 28 of nonce and tag");
  EXPECT_FALSE(Open("", kDefaultCipherKey, &err));
  // Decoding stops at "zz", so nothing is left of the valid text behind it.
  EXPECT_FALSE(Open("zz" + Seal(""), kDefaultCipherKey, &err));
}

TEST(CryptTest, OpensOnlyUnderTheSealingKey) {
  std::string sealed = Seal("secret", kOtherKey);
  EXPECT_EQ(Open(sealed, kOtherKey), "secret");
  // Key digits count by value, so the uppercase spelling is the same key.
  std::string upperKey = kOtherKey;
  for (char& c : upperKey) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Open(sealed, upperKey), "secret");
  std::string err;
  EXPECT_FALSE(Open(sealed, kDefaultCipherKey, &err));
  EXPECT_NE(err.find("another cipher key"), std::string::npos) << err;
}

TEST(CryptTest, KeyOtherThanSixtyFourHexDigitsIsRefused) {
  std::string good = kOtherKey;
  const std::string badKeys[] = {
      "",
      good.substr(1),  // 63 digits
      good + "0",      // 65: the lenient decoding would drop the last digit
      good + "00",     // 33 bytes
      good + " ",      // a stray blank
      "g" + good.substr(1),
  };
  std::string sealedUnderDefault = Seal("x");
  for (const std::string& key : badKeys) {
    // A marker value, to show that a refused key leaves the output alone.
    std::string out = "untouched";
    std::string err;
    EXPECT_FALSE(encrypt("x", key, &out, &err)) << "'" << key << "'";
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(err, "the cipher key is not 64 hexadecimal digits (check TARNWICK_CIPHER_KEY)");
    // Cleared so that the message from encrypt cannot satisfy the check on decrypt.
    err.clear();
    EXPECT_FALSE(decrypt(sealedUnderDefault, key, &out, &err)) << "'" << key << "'";
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(err.empty());
  }
}

TEST(CryptTest, KeySettingComesFromTheEnvironment) {
  {
    // Each block ends by restoring the variable before the next one sets it.
    ScopedCipherKey unset(nullptr);
    EXPECT_EQ(CipherKeySetting(), kDefaultCipherKey);
  }
  {
    ScopedCipherKey set(kOtherKey);
    EXPECT_EQ(CipherKeySetting(), kOtherKey);
  }
  if (kEmptyEnvironmentValues) {
    // Set but empty is not "unset": it must not fall back to the public key.
    ScopedCipherKey empty("");
    // The empty setting is passed on as it is, and encrypt and decrypt then refuse it as a key.
    EXPECT_EQ(CipherKeySetting(), "");
  }
}

TEST(HexTest, DecodeStopsQuietlyAtTheFirstNonHexPair) {
  // The bad character is tried in either half of a pair. The case with a zero byte gives its
  // length of 3, as the literal would otherwise end at that byte.
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      // clang-format off
      {"", ""},
      {"00ff7F", std::string("\x00\xff\x7f", 3)},  // either case
      {"0aB", "\x0a"},                              // the last odd character is dropped
      {"0a1z2b", "\x0a"},                           // stops at the pair "1z"
      {"0ag0", "\x0a"},
      {"z0", ""},
      {" 0a", ""},
      {"0a 0b", "\x0a"},
      // clang-format on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexDecode(c.text), c.bytes) << "'" << c.text << "'";
  }
}

TEST(HexTest, EncodeIsLowercaseAndRoundTrips) {
  std::string all;
  // Bytes from 0x80 up are negative where char is signed; they too must give exactly two digits
  // each.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
  EXPECT_EQ(HexDecode(text), all);
}

}  // namespace
}  // namespace tarnwick
