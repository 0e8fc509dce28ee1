// The cost of pacing: a thread that sleeps on rclcpp::Rate at a given rate,
// beside one that sleeps on the same schedule with a bare clock_nanosleep to
// absolute times, the least any loop paced by sleeping can cost. Prints the
// CPU share of the sleeping thread, how often it blocked and its CPU time per
// blocking sleep. No DDS participant is created.
//
//   bench_rate [RATE_HZ] [SECONDS]     (default: 11111, 3)
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rclcpp/rate.hpp"
#include "rclcpp/utilities.hpp"

namespace {

double threadCpuSeconds() {
  timespec time{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// `loop` returns how many of its sleeps blocked (a sleep whose time has
// already passed returns at once).
template <typename Loop>
void measure(const char* name, Loop&& loop) {
  const double cpu_start = threadCpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const long blocked = loop();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = threadCpuSeconds() - cpu_start;
  std::printf(
      "  %-34s %5.1f %% of one core, %6.0f blocking sleeps per second, %6.2f us of CPU "
      "per blocking sleep\n",
      name, 100.0 * cpu / wall, static_cast<double>(blocked) / wall,
      1e6 * cpu / static_cast<double>(blocked > 0 ? blocked : 1));
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::stod(argv[1]) : 11111.0;
  const double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  const long sleeps = static_cast<long>(seconds * rate);
  rclcpp::init(1, argv);
  std::printf("%ld sleeps at %.0f per second\n", sleeps, rate);

  measure("rclcpp::Rate::sleep", [&] {
    rclcpp::Rate pace(rate);
    long blocked = 0;
    for (long i = 0; i < sleeps; ++i) {
      blocked += pace.sleep() ? 1 : 0;
    }
    return blocked;
  });

  measure("clock_nanosleep to absolute times", [&] {
    const long period = static_cast<long>(1e9 / rate);
    timespec next{};
    clock_gettime(CLOCK_REALTIME, &next);
    long blocked = 0;
    for (long i = 0; i < sleeps; ++i) {
      next.tv_nsec += period;
      while (next.tv_nsec >= 1000000000L) {
        next.tv_nsec -= 1000000000L;
        ++next.tv_sec;
      }
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      if (now.tv_sec < next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec < next.tv_nsec)) {
        ++blocked;
        clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr);
      }
    }
    return blocked;
  });

  rclcpp::shutdown();
  return 0;
}
