// How long a unit test waits for what must happen. Each deadline is written
// as at least three times what a quiet machine needs, and scaled by
// TARNWICK_TIME_FACTOR, which CMake raises for the builds that run slower
// (the sanitizers, Wine, qemu), so a loaded machine fails no test.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace tarnwick {

inline std::chrono::milliseconds Within(std::chrono::milliseconds quiet) {
  static const double factor = [] {
    const char* text = std::getenv("TARNWICK_TIME_FACTOR");
    const double read = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return read >= 1.0 ? read : 1.0;
  }();
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(quiet.count()) * factor));
}

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_DEADLINE_H_
