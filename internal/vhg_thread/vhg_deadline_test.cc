#include "internal/vhg_thread/vhg_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tarnwick {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(RunWithinTest, WorkThatEndsInTimeIsWaitedFor) {
  int value = 0;
  EXPECT_TRUE(RunWithin(steady_clock::now() + std::chrono::seconds(30), [&value] { value = 7; }));
  EXPECT_EQ(value, 7);
}

TEST(RunWithinTest, WorkThatBlocksIsLeftAtTheDeadline) {
  // The worker blocks until the test lets it go, long after the deadline.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(RunWithin(steady_clock::now() + milliseconds(50), [release, finished] {
    while (!release->load()) std::this_thread::sleep_for(milliseconds(5));
    finished->store(true);
  }));
  EXPECT_FALSE(finished->load());
  release->store(true);
  // Left on its own, it still ends, touching only what it owns.
  for (int i = 0; i < 2000 && !finished->load(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace tarnwick
