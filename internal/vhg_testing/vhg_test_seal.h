// Sealing API keys in the unit tests, with the built-in cipher key or another.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_SEAL_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_SEAL_H_

#include <gtest/gtest.h>

#include <string>

#include "internal/vhg_config_manager/vhg_crypt.h"

namespace tarnwick {

// A valid cipher key that is not the built-in one.
inline constexpr char kOtherKey[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// plain sealed under key; a failure fails the test.
inline std::string Seal(const std::string& plain, const std::string& key = kDefaultCipherKey) {
  std::string sealed;
  std::string err;
  EXPECT_TRUE(encrypt(plain, key, &sealed, &err)) << err;
  return sealed;
}

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_SEAL_H_
