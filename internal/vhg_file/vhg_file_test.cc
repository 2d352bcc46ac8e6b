#include "internal/vhg_file/vhg_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick {
namespace {

using std::string_view_literals::operator""sv;

// A side file is taken over when the process with its id runs another
// program: told from the command line, or from the program's path alone.
TEST(TarnwickProcessTest, TheProgramIsToldFromItsArguments) {
  struct Case {
    std::string_view arguments;
    bool tarnwick;
  };
  const Case cases[] = {
      {"/usr/bin/tarnwick\0run\0log\0"sv, true},
      {"tarnwick\0"sv, true},
      {"/usr/bin/qemu-aarch64\0/build/tarnwick\0run\0"sv, true},
      {"C:\\Tarnwick\\TARNWICK.EXE"sv, true},
      {"/build/tarnwick_tests\0"sv, true},
      {"/usr/bin/python3\0-m\0pytest\0tarnwick\0"sv, false},
      {"/bin/sleep\0600\0"sv, false},
      {"/sbin/init\0"sv, false},
      {"C:\\Windows\\notepad.exe"sv, false},
      {""sv, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgumentsNameTarnwick(c.arguments), c.tarnwick) << std::string(c.arguments);
  }
  // This test program's own name starts with the program's.
  EXPECT_TRUE(TarnwickMayBeRunning(CurrentProcessId()));
  EXPECT_FALSE(TarnwickMayBeRunning(0));
}

// Once the process stops, a busy lock is tried once and not waited for.
TEST(FileLockTest, AStopWaitsForNoBusyLock) {
  const std::string name = ::testing::TempDir() + "vhg_file_test.lock";
  FileLock holder(name.c_str(), std::chrono::milliseconds(0));
  ASSERT_TRUE(holder.held()) << holder.error();
  StopWaitingForLocks();
  const auto began = std::chrono::steady_clock::now();
  FileLock other(name.c_str(), std::chrono::hours(1));
  StopWaitingForLocks(false);
  EXPECT_EQ(other.state(), FileLock::State::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(5));
}

}  // namespace
}  // namespace tarnwick
