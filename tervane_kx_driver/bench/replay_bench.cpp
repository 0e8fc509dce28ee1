// The driver at the device's rate: starts the driver program on a capture
// replayed at packet_rate 11111, subscribes to its clouds and reports the
// driver process's CPU time as a share of one core and the latency from a
// frame's closing marker to the receipt of its cloud. Creates a ROS node and
// a driver process: run it in a network namespace of its own (scripts/bench
// does).
//
//   tervane_replay_bench DRIVER CAPTURE [SECONDS] [WARM_UP_SECONDS]
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// User plus system time of a process, in seconds, as /proc counts it: whole
// scheduler ticks (4 ms at HZ=250) charged to whoever runs when a tick comes.
double processTickSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The scheduler's exact run time of every thread of a process, exited threads
// included. A thread that wakes thousands of times per second for a few
// microseconds each is where tick sampling is least exact.
double processCpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec time{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    return processTickSeconds(pid);
  }
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Times the threads of a process have blocked (slept or waited) so far, from
// /proc: a paced replay blocks once per record that is not already late, and on
// a virtual machine each such wake-up costs more than decoding the record.
long long processSleeps(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) {
    return 0;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream status(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  closedir(dir);
  return total;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[i];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DRIVER CAPTURE [SECONDS] [WARM_UP_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string driver = argv[1];
  const std::string capture = argv[2];
  const double seconds = argc > 3 ? std::stod(argv[3]) : 10.0;
  const double warm_up = argc > 4 ? std::stod(argv[4]) : 3.0;

  std::vector<std::string> args = {driver, "--ros-args",          "-p", "pcap:=" + capture,
                                   "-p",   "packet_rate:=11111.0"};
  std::vector<char*> argv_driver;
  for (std::string& arg : args) {
    argv_driver.push_back(arg.data());
  }
  argv_driver.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The driver's console lines are not part of the figures.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execv(argv_driver[0], argv_driver.data());
    _exit(127);
  }

  rclcpp::init(argc, argv);
  auto probe = std::make_shared<rclcpp::Node>("replay_probe");
  // Cloud stamps are system time.
  rclcpp::Clock system_clock(RCL_SYSTEM_TIME);
  std::mutex mutex;
  bool measuring = false;
  std::vector<double> latencies_ms;
  std::vector<double> points;
  std::vector<double> stamps;
  auto subscription = probe->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        const rclcpp::Time received = system_clock.now();
        const rclcpp::Time stamp(cloud->header.stamp, RCL_SYSTEM_TIME);
        std::lock_guard<std::mutex> lock(mutex);
        if (measuring) {
          latencies_ms.push_back(static_cast<double>((received - stamp).nanoseconds()) / 1e6);
          points.push_back(cloud->width);
          stamps.push_back(stamp.seconds());
        }
      });

  auto spinFor = [&](double duration) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(duration));
    while (std::chrono::steady_clock::now() < end) {
      rclcpp::spin_some(probe);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  spinFor(warm_up);
  const double cpu_start = processCpuSeconds(pid);
  const double ticks_start = processTickSeconds(pid);
  const long long sleeps_start = processSleeps(pid);
  const auto wall_start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    measuring = true;
  }
  spinFor(seconds);
  const double cpu_end = processCpuSeconds(pid);
  const double ticks_end = processTickSeconds(pid);
  const long long sleeps_end = processSleeps(pid);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  {
    std::lock_guard<std::mutex> lock(mutex);
    measuring = false;
  }
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);

  std::lock_guard<std::mutex> lock(mutex);
  // The stamps follow the packets' reception, so their spacing shows the rate
  // at which the replay actually delivered.
  std::vector<double> periods;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    periods.push_back(stamps[i] - stamps[i - 1]);
  }
  std::printf("replay at 11111 packets/s, %.1f s measured after %.1f s\n", wall, warm_up);
  std::printf("  driver CPU: %.1f %% of one core (tick-sampled: %.1f %%)\n",
              100.0 * (cpu_end - cpu_start) / wall, 100.0 * (ticks_end - ticks_start) / wall);
  std::printf("  driver threads blocking: %.0f times per second (every thread, all causes)\n",
              static_cast<double>(sleeps_end - sleeps_start) / wall);
  std::printf("  clouds received: %zu (%.2f per second), points per cloud: median %.0f\n",
              latencies_ms.size(), static_cast<double>(latencies_ms.size()) / wall,
              percentile(points, 0.5));
  std::printf("  frame period from the stamps: median %.1f ms (10 frames per second: 100 ms)\n",
              1e3 * percentile(periods, 0.5));
  std::printf("  latency marker -> subscriber: median %.2f ms, 90th %.2f ms, max %.2f ms\n",
              percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.9),
              percentile(latencies_ms, 1.0));
  rclcpp::shutdown();
  return latencies_ms.empty() ? 1 : 0;
}
