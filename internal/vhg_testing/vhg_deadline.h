// How long a unit test waits for what must happen. Each deadline is written
// as at least three times what a quiet machine needs, and scaled by
// TARNWICK_TIME_FACTOR, which CMake raises for the builds that run slower
// (the sanitizers, Wine, qemu), so a loaded machine fails no test.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_

#include <chrono>

#ifndef TARNWICK_TIME_FACTOR
#define TARNWICK_TIME_FACTOR 1
#endif

namespace tarnwick {

inline constexpr std::chrono::milliseconds Within(std::chrono::milliseconds quiet) {
  return quiet * TARNWICK_TIME_FACTOR;
}

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_
