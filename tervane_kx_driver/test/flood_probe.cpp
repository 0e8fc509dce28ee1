// The driver under a stream of data packets at a given rate, and where packets and frames go
// missing: starts the driver in live UDP mode with its loss count on, waits until its data
// socket and publishers exist, lets the simulator send for a number of seconds, and counts what
// each stage passed on: datagrams sent (the simulator's totals), dropped at the driver's socket
// (the kernel's counters), decoded (sent minus dropped, beside the driver's own loss count),
// frame markers sent, clouds received here with their points, and the driver's CPU share and
// resident memory sampled once a second. Prints the figures and one row of the table scripts/flood
// shows.
//
// Creates DDS participants and sends over UDP: run it in a network namespace of its own with
// only lo up (scripts/flood and the test do).
//
//   tervane_flood_probe --driver PATH --simulator PATH [--rate N] [--seconds S] [--label TEXT]
//                       [--log-dir DIR] [--check] [--memory-tolerance KIB] [--table-header]
//
// With --check the exit status is 1 when the driver did not stay up, no cloud arrived or its
// memory did not stay flat; the figures are printed either way. Memory is flat when the later
// half of the samples rises above the earlier half's maximum by no more than --memory-tolerance
// (default 4096 KiB) plus eight times the excess of the largest cloud received over the median
// one.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <regex>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <string>
#include <thread>
#include <vector>

#include "flood_measures.hpp"
#include "test_timing.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Not the default: on one host the data port must differ from the device's command port 2368,
// which the simulator holds on the device's address.
constexpr uint16_t kDataPort = 2370;
constexpr double kDeviceRate = 11111.0;
const char* const kDeviceAddress = "127.0.0.2";
const char* const kHostAddress = "127.0.0.1";

struct Options {
  std::string driver;
  std::string simulator;
  double rate = kDeviceRate;
  double seconds = 20.0;
  std::string label;
  std::string log_dir;
  bool check = false;
  uint64_t memory_tolerance_kib = 4096;
  bool table_header = false;
  double frame_period = 0.1;  // the simulator's full frame rate, 10 sweeps per second
};

const char* const kTableHeader =
    "| rate | datagrams sent | dropped at the socket (kernel) | driver's loss count | "
    "decoded by the driver | "
    "frame markers sent | clouds received | clouds missing (markers - received) | points per cloud "
    "| "
    "driver CPU % (first/max/last) | driver RSS MiB (first/max/last) | memory | driver |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|";

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--driver" && (v = value())) {
      o.driver = v;
    } else if (a == "--simulator" && (v = value())) {
      o.simulator = v;
    } else if (a == "--rate" && (v = value())) {
      o.rate = std::atof(v);
    } else if (a == "--seconds" && (v = value())) {
      o.seconds = std::atof(v);
    } else if (a == "--label" && (v = value())) {
      o.label = v;
    } else if (a == "--log-dir" && (v = value())) {
      o.log_dir = v;
    } else if (a == "--memory-tolerance" && (v = value())) {
      o.memory_tolerance_kib = std::strtoull(v, nullptr, 10);
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--table-header") {
      o.table_header = true;
    } else if (a == "--ros-args") {
      break;
    } else {
      std::fprintf(stderr, "tervane_flood_probe: bad argument %s\n", a.c_str());
      return false;
    }
  }
  if (o.table_header) {
    return true;
  }
  // Bounded in rate and time: a load test, not a way to fill the machine.
  if (o.driver.empty() || o.simulator.empty() || !(o.rate > 0) || o.rate > 20 * kDeviceRate ||
      !(o.seconds > 0) || o.seconds > 600) {
    std::fprintf(stderr,
                 "tervane_flood_probe: --driver and --simulator are needed; rate up to %.0f "
                 "packets/s, up to 600 s\n",
                 20 * kDeviceRate);
    return false;
  }
  if (o.label.empty()) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3gx", o.rate / kDeviceRate);
    o.label = text;
  }
  return true;
}

// Starts a program with its standard output and error going to `log` (nothing when empty).
pid_t start(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const std::string target = log.empty() ? "/dev/null" : log;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// SIGINT as a user would send it, SIGKILL if that does not end it within 5 s.
void stop(pid_t pid) {
  kill(pid, SIGINT);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The receive buffer the kernel granted the driver's data socket, from ss; 0 when unknown.
uint64_t socketReceiveBuffer(uint16_t port) {
  const std::string command = "ss -uamnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return 0;
  }
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    text += buffer;
  }
  pclose(pipe);
  // The wildcard socket is the driver's; the simulator's is bound to the device address.
  const std::regex line("(0\\.0\\.0\\.0|\\*):" + std::to_string(port) +
                        "[^\\n]*\\n[^\\n]*rb(\\d+)");
  std::smatch match;
  if (std::regex_search(text, match, line)) {
    return std::stoull(match[2]);
  }
  return 0;
}

uint64_t firstNumber(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (std::regex_search(text, match, std::regex(pattern))) {
    return std::stoull(match[1]);
  }
  return 0;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    return 2;
  }
  if (o.table_header) {
    std::printf("%s\n", kTableHeader);
    return 0;
  }
  std::string file_label = o.label;
  std::replace(file_label.begin(), file_label.end(), ' ', '-');
  const std::string driver_log =
      o.log_dir.empty() ? "" : o.log_dir + "/driver-" + file_label + ".log";
  const std::string simulator_log = (o.log_dir.empty() ? std::string("/tmp") : o.log_dir) +
                                    "/simulator-" + file_label + "-" + std::to_string(getpid()) +
                                    ".log";

  const flood::UdpTotals totals_before = flood::udpTotals(flood::readFile("/proc/net/snmp"));
  const pid_t driver =
      start({o.driver, "--ros-args", "-p", std::string("device_ip:=") + kDeviceAddress, "-p",
             "packet_loss:=true", "-p", "msop_port:=" + std::to_string(kDataPort)},
            driver_log);

  rclcpp::init(argc, argv);
  auto node = std::make_shared<rclcpp::Node>("flood_probe");
  std::mutex mutex;
  std::vector<double> stamps;
  std::vector<double> points;
  double max_latency = 0.0;
  std::vector<double> cloud_bytes;
  int64_t loss_total = 0;
  // When each new loss was reported here, as system time like the cloud stamps: set beside the
  // frame markers it shows whether packets go missing around the hand-over of a frame.
  std::vector<double> loss_times;
  rclcpp::Clock system_clock(RCL_SYSTEM_TIME);
  auto clouds = node->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        const rclcpp::Time stamp(cloud->header.stamp, RCL_SYSTEM_TIME);
        const double latency = (system_clock.now() - stamp).seconds();
        std::lock_guard<std::mutex> lock(mutex);
        stamps.push_back(stamp.seconds());
        points.push_back(cloud->width);
        cloud_bytes.push_back(static_cast<double>(cloud->data.size()));
        max_latency = std::max(max_latency, latency);
      });
  auto losses = node->create_subscription<std_msgs::msg::Int64>(
      "packet_loss", 10, [&](std::shared_ptr<std_msgs::msg::Int64> total) {
        const double now = system_clock.now().seconds();
        std::lock_guard<std::mutex> lock(mutex);
        if (total->data > loss_total) {
          loss_times.push_back(now);
        }
        loss_total = std::max<int64_t>(loss_total, total->data);
      });
  // The fullest the driver's data socket has been, looked at every 10 ms while spinning.
  uint64_t max_queue_bytes = 0;
  auto spinFor = [&](std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    auto next_look = Clock::now();
    while (Clock::now() < end) {
      rclcpp::spin_some(node);
      if (Clock::now() >= next_look) {
        const flood::UdpSocket socket =
            flood::udpSocket(flood::readFile("/proc/net/udp"), kDataPort);
        max_queue_bytes = std::max(max_queue_bytes, socket.rx_queue_bytes);
        next_look += std::chrono::milliseconds(10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  // The driver is ready for the stream once its data socket is bound and both topics have
  // matched here; packets sent before that would count as lost without reaching it.
  const auto ready_deadline = Clock::now() + std::chrono::seconds(30);
  bool ready = false;
  while (Clock::now() < ready_deadline && running(driver)) {
    ready = flood::udpSocket(flood::readFile("/proc/net/udp"), kDataPort).found &&
            clouds->get_publisher_count() > 0 && losses->get_publisher_count() > 0;
    if (ready) {
      break;
    }
    spinFor(std::chrono::milliseconds(50));
  }
  if (!ready) {
    std::fprintf(stderr, "tervane_flood_probe: the driver did not get ready\n");
    if (running(driver)) {
      stop(driver);
    }
    rclcpp::shutdown();
    return 1;
  }

  const flood::UdpSocket socket_before =
      flood::udpSocket(flood::readFile("/proc/net/udp"), kDataPort);
  char rate_text[32];
  std::snprintf(rate_text, sizeof(rate_text), "%.1f", o.rate);
  char seconds_text[32];
  std::snprintf(seconds_text, sizeof(seconds_text), "%.3f", o.seconds);
  const pid_t simulator =
      start({o.simulator, "--packet-rate", rate_text, "--duration", seconds_text, "--quiet",
             "--device-ip", kDeviceAddress, "--host-ip", kHostAddress, "--msop-port",
             std::to_string(kDataPort)},
            simulator_log);

  // Once a second: the driver's CPU share over the last second, its resident memory, and the
  // data socket's queue.
  std::vector<double> cpu_share;
  std::vector<uint64_t> rss_kib;
  uint64_t receive_buffer = 0;
  double cpu_last = flood::processCpuSeconds(driver);
  auto sample_time = Clock::now();
  auto sample = [&]() {
    const auto now = Clock::now();
    const double cpu = flood::processCpuSeconds(driver);
    const double wall = std::chrono::duration<double>(now - sample_time).count();
    if (cpu >= 0 && cpu_last >= 0 && wall > 0) {
      cpu_share.push_back(100.0 * (cpu - cpu_last) / wall);
    }
    cpu_last = cpu;
    sample_time = now;
    const uint64_t rss = flood::residentKib(driver);
    if (rss > 0) {
      rss_kib.push_back(rss);
    }
    if (receive_buffer == 0) {
      receive_buffer = socketReceiveBuffer(kDataPort);
    }
  };
  // The simulator ends by itself after its duration; it gets 10 s more before it is stopped.
  const auto simulator_deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000) + 10000);
  bool simulator_ended = false;
  rusage simulator_usage{};
  const auto simulator_start = Clock::now();
  while (Clock::now() < simulator_deadline) {
    spinFor(std::chrono::milliseconds(1000));
    // A second in which the stream ended is not a second under load.
    if (wait4(simulator, nullptr, WNOHANG, &simulator_usage) == simulator) {
      simulator_ended = true;
      break;
    }
    sample();
  }
  const double simulator_wall =
      std::chrono::duration<double>(Clock::now() - simulator_start).count();
  if (!simulator_ended) {
    stop(simulator);
  }
  const double simulator_cpu =
      static_cast<double>(simulator_usage.ru_utime.tv_sec + simulator_usage.ru_stime.tv_sec) +
      1e-6 *
          static_cast<double>(simulator_usage.ru_utime.tv_usec + simulator_usage.ru_stime.tv_usec);
  // The last frames and loss counts on their way.
  spinFor(std::chrono::milliseconds(1500));
  const bool driver_up = running(driver);
  const flood::UdpSocket socket_after =
      flood::udpSocket(flood::readFile("/proc/net/udp"), kDataPort);
  const flood::UdpTotals totals_after = flood::udpTotals(flood::readFile("/proc/net/snmp"));
  if (driver_up) {
    stop(driver);
  }

  const std::string simulator_text = flood::readFile(simulator_log);
  if (o.log_dir.empty()) {
    std::remove(simulator_log.c_str());
  }
  const uint64_t sent = firstNumber(simulator_text, "totals: (\\d+) data packets sent");
  const uint64_t refused = firstNumber(simulator_text, "(\\d+) refused");
  const uint64_t markers = firstNumber(simulator_text, "(\\d+) frame markers, ");
  const uint64_t socket_drops = socket_after.drops - socket_before.drops;

  std::lock_guard<std::mutex> lock(mutex);
  // Every data packet reaches the driver's socket (nobody else is bound to the port), where it
  // is dropped, still waits or was read; the driver decodes every packet it reads except the
  // first, which start-up reads to learn the device's modes. The driver's own loss count
  // confirms the drops, short of those after the last packet it read: a gap is only seen once
  // a later packet arrives.
  const uint64_t left_bytes = socket_after.rx_queue_bytes;
  const int64_t left_packets = static_cast<int64_t>((left_bytes + 2303) / 2304);
  const int64_t decoded =
      static_cast<int64_t>(sent) - 1 - static_cast<int64_t>(socket_drops) - left_packets;
  // Every marker the simulator sent closes one frame, and the subscription is there before the
  // stream starts, so each marker should come back as one cloud. The steps between the stamps
  // tell where the missing ones were; stamps are the driver's clock when it decoded the closing
  // packet, so a held-up driver can also stretch a step without any cloud missing.
  const int64_t missing = static_cast<int64_t>(markers) - static_cast<int64_t>(stamps.size());
  const int64_t stamp_gaps = flood::missingFrames(stamps, o.frame_period);
  // A frame larger than the usual ones (two sweeps, when a packet with a marker is lost) takes
  // new storage in the clouds, in the kept message and in the middleware's sample history
  // once, and keeps it for the frames that follow: a step of a few times its excess, not growth.
  const double largest_cloud =
      cloud_bytes.empty() ? 0.0 : *std::max_element(cloud_bytes.begin(), cloud_bytes.end());
  const uint64_t tolerance_kib =
      o.memory_tolerance_kib +
      static_cast<uint64_t>(8.0 * (largest_cloud - median(cloud_bytes)) / 1024.0);
  const flood::MemoryVerdict memory = flood::judgeMemory(rss_kib, tolerance_kib);
  auto share = [](double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
  auto mib = [](uint64_t kib) { return static_cast<double>(kib) / 1024.0; };
  const double cpu_max =
      cpu_share.empty() ? 0 : *std::max_element(cpu_share.begin(), cpu_share.end());
  const uint64_t rss_max = rss_kib.empty() ? 0 : *std::max_element(rss_kib.begin(), rss_kib.end());

  std::printf("flood %s: %.0f data packets/s for %.1f s\n", o.label.c_str(), o.rate, o.seconds);
  std::printf(
      "  simulator: %llu data packets sent, %llu refused by its own kernel, %llu frame "
      "markers, %.0f packets/s achieved, %.0f %% of one core%s\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(markers), static_cast<double>(sent) / o.seconds,
      share(simulator_cpu, simulator_wall), simulator_ended ? "" : " (did not end by itself)");
  std::printf(
      "  driver's data socket: receive buffer granted %llu bytes, fullest queue %llu "
      "bytes, %llu datagrams dropped (%.3f %% of sent)\n",
      static_cast<unsigned long long>(receive_buffer),
      static_cast<unsigned long long>(max_queue_bytes),
      static_cast<unsigned long long>(socket_drops), share(socket_drops, sent));
  std::printf(
      "  namespace UDP: InDatagrams %llu, NoPorts %llu, InErrors %llu, RcvbufErrors %llu\n",
      static_cast<unsigned long long>(totals_after.in_datagrams - totals_before.in_datagrams),
      static_cast<unsigned long long>(totals_after.no_ports - totals_before.no_ports),
      static_cast<unsigned long long>(totals_after.in_errors - totals_before.in_errors),
      static_cast<unsigned long long>(totals_after.rcvbuf_errors - totals_before.rcvbuf_errors));
  std::printf(
      "  driver: decoded %lld (%.3f %% of sent; %llu bytes left unread in the queue), its own "
      "loss count %lld (%lld beside the socket's drops)\n",
      static_cast<long long>(decoded), share(static_cast<double>(decoded), sent),
      static_cast<unsigned long long>(left_bytes), static_cast<long long>(loss_total),
      static_cast<long long>(loss_total) - static_cast<long long>(socket_drops));
  std::printf(
      "  clouds: %zu received, %lld fewer than markers sent, %lld left out between stamps, median "
      "%.0f points, latency marker -> here at most %.1f ms\n",
      stamps.size(), static_cast<long long>(missing), static_cast<long long>(stamp_gaps),
      median(points), 1e3 * max_latency);
  const flood::LossPhases phases = flood::lossPhases(loss_times, stamps, 0.03);
  std::printf("  loss reports: %zu, %zu of them within 30 ms after a frame's marker\n",
              loss_times.size(), phases.near_marker);
  std::printf("  driver CPU %% of one core: first %.1f, max %.1f, last %.1f\n",
              cpu_share.empty() ? 0 : cpu_share.front(), cpu_max,
              cpu_share.empty() ? 0 : cpu_share.back());
  std::printf("  driver CPU %% per second:");
  for (const double c : cpu_share) {
    std::printf(" %.0f", c);
  }
  std::printf("\n");
  std::printf(
      "  driver RSS MiB: first %.1f, max %.1f, last %.1f; later half above earlier half "
      "by %lld KiB (%s, tolerance %llu KiB)\n",
      rss_kib.empty() ? 0 : mib(rss_kib.front()), mib(rss_max),
      rss_kib.empty() ? 0 : mib(rss_kib.back()), static_cast<long long>(memory.rise_kib),
      memory.flat ? "flat" : "GROWING", static_cast<unsigned long long>(tolerance_kib));
  std::printf("  driver %s\n", driver_up ? "stayed up" : "DID NOT STAY UP");
  std::printf(
      "| %s (%.0f/s) | %llu | %llu (%.2f %%) | %lld | %lld (%.2f %%) | %llu | %zu | %lld | %.0f | "
      "%.0f / %.0f / %.0f | %.1f / %.1f / %.1f | %s | %s |\n",
      o.label.c_str(), o.rate, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(socket_drops), share(socket_drops, sent),
      static_cast<long long>(loss_total), static_cast<long long>(decoded),
      share(static_cast<double>(decoded), sent), static_cast<unsigned long long>(markers),
      stamps.size(), static_cast<long long>(missing), median(points),
      cpu_share.empty() ? 0 : cpu_share.front(), cpu_max, cpu_share.empty() ? 0 : cpu_share.back(),
      rss_kib.empty() ? 0 : mib(rss_kib.front()), mib(rss_max),
      rss_kib.empty() ? 0 : mib(rss_kib.back()), memory.flat ? "flat" : "growing",
      driver_up ? "up" : "DOWN");
  rclcpp::shutdown();

  const bool memory_judged = test_timing::memoryGrowthIsJudged();
  if (!memory_judged) {
    std::printf(
        "  memory not judged: freed memory is held in the address sanitizer's quarantine\n");
  }
  if (o.check && (!driver_up || stamps.empty() || (memory_judged && !memory.flat))) {
    return 1;
  }
  return 0;
}
