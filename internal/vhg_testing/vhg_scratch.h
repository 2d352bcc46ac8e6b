// Scratch files for the unit tests: a fresh directory per test, removed
// afterwards, and reading a whole file back.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_SCRATCH_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_SCRATCH_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick {

// The whole file as bytes; "" when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty directory named after the running test and a random seed, so
// parallel test processes never share one. With enter, it is also the working
// directory until the object goes; the old one is restored then.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix, bool enter = false) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "_" + std::to_string(unit.random_seed()) + "_" +
             std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
             unit.current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    if (enter) {
      oldCwd_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path oldCwd_;
};

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_SCRATCH_H_
