// Bounds of the tests' waits. A wait ends as soon as its result is there; its bound only has
// to hold on a slow machine. Instrumented builds (sanitizers) run several times slower, and
// their runs say how much through TERVANE_TEST_TIME_SCALE, so the bounds stay tight elsewhere.
#ifndef TERVANE_DRIVER_TEST__TEST_TIMING_HPP_
#define TERVANE_DRIVER_TEST__TEST_TIMING_HPP_

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace test_timing {

inline double scale() {
  const char* text = std::getenv("TERVANE_TEST_TIME_SCALE");
  const double value = text != nullptr ? std::atof(text) : 1.0;
  return value > 1.0 ? value : 1.0;
}

// `bound` stretched by the run's factor.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(ms.count() * scale()));
}

// The least part of a rate, or of a count made at a rate, that a run has to reach: all of it in a
// normal run; in an instrumented one, whose programs cannot keep up the device's 11111 packets a
// second, the part its slowdown leaves.
inline double reachable(double value) { return value / scale(); }

// Whether this run's programs run at full speed; an instrumented one cannot take a live stream at
// the device's rate without loss.
inline bool fullSpeed() { return scale() == 1.0; }

// Whether a rule on the growth of a program's resident memory means anything in this run. Under
// AddressSanitizer freed memory is held back in a quarantine (256 MiB by default), so resident
// memory climbs until that is full whatever the program does.
inline bool memoryGrowthIsJudged() {
  const char* sanitizers = std::getenv("TERVANE_TEST_SANITIZE");
  return sanitizers == nullptr || std::strstr(sanitizers, "address") == nullptr;
}

// A bound on the resident memory a program may take on, as it holds in this run: the thread
// sanitizer keeps four bytes of shadow for each byte used, the address sanitizer up to 256 MiB
// of freed memory in its quarantine.
inline long residentBound(long bytes) {
  const char* sanitizers = std::getenv("TERVANE_TEST_SANITIZE");
  if (sanitizers == nullptr) return bytes;
  if (std::strstr(sanitizers, "thread") != nullptr) return 5 * bytes;
  if (std::strstr(sanitizers, "address") != nullptr) return bytes + (256L << 20);
  return bytes;
}

}  // namespace test_timing

#endif  // TERVANE_DRIVER_TEST__TEST_TIMING_HPP_
