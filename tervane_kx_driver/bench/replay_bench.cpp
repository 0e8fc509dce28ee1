// The driver at the device's rate: starts the driver program on a capture
// replayed at packet_rate 11111 (or, with --live, fed the capture's packets
// over UDP on loopback at the device's rate, as from a device at 127.0.0.2),
// subscribes to its clouds and reports the driver process's CPU time as a
// share of one core, how often its threads block and enter the kernel per
// packet, and the latency from a frame's closing marker to the receipt of
// its cloud. --rate-factor F runs at F times the device's rate. Creates a ROS
// node and a driver process: run it in a network namespace of its own
// (scripts/bench does). --count-syscalls counts the driver's system calls
// with `perf stat` (when it is there and allowed), which slows the driver.
//
//   tervane_replay_bench [--live] [--rate-factor F] [--count-syscalls] DRIVER CAPTURE [SECONDS]
//                        [WARM_UP_SECONDS]
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One record of the capture: its UDP destination port and payload.
struct Record {
  uint16_t port;
  std::vector<uint8_t> payload;
};

// The records of a classic little-endian capture of Ethernet, IPv4 and UDP that carry a
// whole 1206-byte packet.
std::vector<Record> readCapture(const std::string& path) {
  std::vector<Record> records;
  std::ifstream file(path, std::ios::binary);
  char header[24];
  if (!file.read(header, sizeof(header))) {
    return records;
  }
  char record_header[16];
  while (file.read(record_header, sizeof(record_header))) {
    uint32_t captured = 0;
    std::memcpy(&captured, record_header + 8, sizeof(captured));
    std::vector<uint8_t> bytes(captured);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), captured)) {
      break;
    }
    if (captured >= 42 + 1206) {
      const uint16_t port = static_cast<uint16_t>((bytes[36] << 8) | bytes[37]);
      records.push_back(
          {port, std::vector<uint8_t>(bytes.begin() + 42, bytes.begin() + 42 + 1206)});
    }
  }
  return records;
}

// Sends the capture's records to 127.0.0.1 from 127.0.0.2, the data packets (port 2368) evenly
// spaced at `rate` per second and the others in their place between them, until `running` is
// cleared; counts the data packets sent.
void sendLive(const std::vector<Record>& records, double rate, const std::atomic<bool>& running,
              std::atomic<long long>& sent) {
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("127.0.0.2");
  if (bind(sender, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
    std::perror("bind 127.0.0.2");
    return;
  }
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  auto due = std::chrono::steady_clock::now();
  std::size_t i = 0;
  while (running.load()) {
    const Record& record = records[i];
    if (++i == records.size()) {
      i = 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(record.port);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (record.port == 2368) {
      due += period;
      const auto now = std::chrono::steady_clock::now();
      if (due > now) {
        std::this_thread::sleep_until(due);
      } else if (now - due > std::chrono::milliseconds(50)) {
        // Far behind (a stalled sender): a new schedule rather than a burst.
        due = now;
      }
    }
    sendto(sender, record.payload.data(), record.payload.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (record.port == 2368) {
      sent.fetch_add(1);
    }
  }
  close(sender);
}

// System calls of every thread of `pid` over `seconds`, counted by perf's tracepoint; -1 when
// perf is not there or not allowed.
long long countSystemCalls(pid_t pid, double seconds) {
  char command[256];
  std::snprintf(command, sizeof(command),
                "perf stat -x, -e raw_syscalls:sys_enter -p %d -- sleep %.3f 2>&1", pid, seconds);
  FILE* output = popen(command, "r");
  if (output == nullptr) {
    return -1;
  }
  long long count = -1;
  char line[512];
  while (std::fgets(line, sizeof(line), output) != nullptr) {
    if (std::strstr(line, "raw_syscalls:sys_enter") != nullptr) {
      char* end = nullptr;
      const long long value = std::strtoll(line, &end, 10);
      if (end != line) {
        count = value;
      }
    }
  }
  return pclose(output) == 0 ? count : -1;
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
  bool live = false;
  bool count_syscalls = false;
  double rate_factor = 1.0;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--live") {
      live = true;
    } else if (arg == "--count-syscalls") {
      count_syscalls = true;
    } else if (arg == "--rate-factor" && i + 1 < argc) {
      rate_factor = std::stod(argv[++i]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) {
    std::fprintf(stderr,
                 "usage: %s [--live] [--rate-factor F] [--count-syscalls] DRIVER CAPTURE [SECONDS] "
                 "[WARM_UP_SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const std::string driver = positional[0];
  const std::string capture = positional[1];
  const double seconds = positional.size() > 2 ? std::stod(positional[2]) : 10.0;
  const double warm_up = positional.size() > 3 ? std::stod(positional[3]) : 3.0;
  const double rate = 11111.0 * rate_factor;

  std::vector<std::string> args = {driver, "--ros-args"};
  if (live) {
    args.insert(args.end(), {"-p", "device_ip:=127.0.0.2"});
  } else {
    args.insert(args.end(),
                {"-p", "pcap:=" + capture, "-p", "packet_rate:=" + std::to_string(rate)});
  }
  const std::vector<Record> records = live ? readCapture(capture) : std::vector<Record>();
  if (live && records.empty()) {
    std::fprintf(stderr, "%s: no whole packets\n", capture.c_str());
    return 2;
  }
  std::vector<char*> argv_driver;
  for (std::string& arg : args) {
    argv_driver.push_back(arg.data());
  }
  argv_driver.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Under the copy census (copy_census.c, preloaded into this program and so into the
    // driver) the driver's line is told apart from this program's.
    if (std::getenv("COPY_CENSUS_FILE") != nullptr) {
      setenv("COPY_CENSUS_LABEL", "driver", 1);
    }
    // The driver's console lines are not part of the figures.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execv(argv_driver[0], argv_driver.data());
    _exit(127);
  }

  std::atomic<bool> sending{true};
  std::atomic<long long> sent{0};
  std::thread sender;
  if (live) {
    sender = std::thread([&] { sendLive(records, rate, sending, sent); });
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
  double cloud_bytes = 0.0;  // of every cloud received, warm-up included
  auto subscription = probe->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        const rclcpp::Time received = system_clock.now();
        const rclcpp::Time stamp(cloud->header.stamp, RCL_SYSTEM_TIME);
        std::lock_guard<std::mutex> lock(mutex);
        cloud_bytes += static_cast<double>(cloud->data.size());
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
  long long system_calls = -1;
  // Tracing every system call costs the driver CPU time: counted only when asked, in a run of
  // its own.
  std::thread syscall_counter([&] {
    if (count_syscalls) {
      system_calls = countSystemCalls(pid, seconds);
    }
  });
  const long long sent_start = sent.load();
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
  const long long sent_end = sent.load();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  syscall_counter.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    measuring = false;
  }
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  sending = false;
  if (sender.joinable()) {
    sender.join();
  }

  std::lock_guard<std::mutex> lock(mutex);
  // The stamps follow the packets' reception, so their spacing shows the rate
  // at which the replay actually delivered.
  std::vector<double> periods;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    periods.push_back(stamps[i] - stamps[i - 1]);
  }
  // Live: the data packets sent in the window; replay: what the schedule asks.
  const double packets = live ? static_cast<double>(sent_end - sent_start) : rate * wall;
  const double sleeps = static_cast<double>(sleeps_end - sleeps_start);
  std::printf("%s at %.0f packets/s, %.1f s measured after %.1f s\n", live ? "live UDP" : "replay",
              rate, wall, warm_up);
  std::printf("  driver CPU: %.1f %% of one core (tick-sampled: %.1f %%)\n",
              100.0 * (cpu_end - cpu_start) / wall, 100.0 * (ticks_end - ticks_start) / wall);
  std::printf(
      "  driver threads blocking: %.0f times per second, %.3f per packet (every thread, all "
      "causes)\n",
      sleeps / wall, sleeps / packets);
  if (system_calls >= 0) {
    std::printf("  driver system calls: %.0f per second, %.3f per packet (every thread)\n",
                static_cast<double>(system_calls) / seconds,
                static_cast<double>(system_calls) / packets);
  }
  std::printf("  clouds received: %zu (%.2f per second), points per cloud: median %.0f\n",
              latencies_ms.size(), static_cast<double>(latencies_ms.size()) / wall,
              percentile(points, 0.5));
  const double mean_period =
      stamps.size() > 1 ? (stamps.back() - stamps.front()) / static_cast<double>(stamps.size() - 1)
                        : 0.0;
  std::printf("  frame period from the stamps: median %.2f ms, mean %.3f ms\n",
              1e3 * percentile(periods, 0.5), 1e3 * mean_period);
  std::printf(
      "  latency marker -> subscriber: median %.2f ms, 90th %.2f ms, 99th %.2f ms, max "
      "%.2f ms\n",
      percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.9), percentile(latencies_ms, 0.99),
      percentile(latencies_ms, 1.0));
  // The capture repeats without a marker at its ends, so the frame across the seam carries the
  // last part of one pass and the first frame of the next: about 1.8 frames, every 3 s of
  // capture. A device sends no such frame; these are the figures without it.
  std::vector<double> usual_ms;
  const double usual_points = percentile(points, 0.5);
  for (std::size_t i = 0; i < latencies_ms.size(); ++i) {
    if (points[i] <= 1.25 * usual_points) usual_ms.push_back(latencies_ms[i]);
  }
  std::printf(
      "  the same for frames of the usual size (%zu left out): median %.2f ms, 90th %.2f ms, "
      "99th %.2f ms, max %.2f ms\n",
      latencies_ms.size() - usual_ms.size(), percentile(usual_ms, 0.5), percentile(usual_ms, 0.9),
      percentile(usual_ms, 0.99), percentile(usual_ms, 1.0));
  if (const char* census = std::getenv("COPY_CENSUS_FILE")) {
    // Bytes moved in large blocks over the bytes of the clouds: full copies of each cloud.
    double driver_bytes = -1.0;
    std::ifstream lines(census);
    std::string label;
    unsigned long long copies = 0;
    unsigned long long bytes = 0;
    while (lines >> label >> copies >> bytes) {
      if (label == "driver") {
        driver_bytes = static_cast<double>(bytes);
      }
    }
    using CensusBytes = unsigned long long (*)();
    const auto own = reinterpret_cast<CensusBytes>(dlsym(RTLD_DEFAULT, "copyCensusBytes"));
    if (driver_bytes >= 0.0 && own != nullptr && cloud_bytes > 0.0) {
      std::printf(
          "  full copies of each cloud (blocks of 16 KiB or more): driver %.2f, "
          "subscriber %.2f\n",
          driver_bytes / cloud_bytes, static_cast<double>(own()) / cloud_bytes);
    }
  }
  rclcpp::shutdown();
  return latencies_ms.empty() ? 1 : 0;
}
