// The soak run: the driver replays a capture as fast as it reads it (read_fast), over and over
// (read_once false), with this program subscribed to its clouds and its loss total, for a given
// time. Every few seconds it samples the driver's resident memory and open descriptors, and at
// the end it reports how much device time was replayed and whether memory grew or descriptors
// leaked. Creates a ROS node and a driver process: run it in a network namespace of its own
// (scripts/soak and the short ctest entry do).
//
// The subscriber is best effort by default, as a sensor-data subscriber is: a reliable one that
// falls behind makes the driver's publisher hold up to its history depth of unacknowledged
// clouds (megabytes each), which raises the driver's memory in steps until that history is full,
// at a moment that depends on the subscriber's lag. --reliable subscribes reliably instead; give
// it a warm-up long enough for the history to fill.
//
// Memory rule: the last resident size may exceed the highest one up to the end of the warm-up by
// less than --rss-growth-mib (default 4 MiB); descriptors: the last count may exceed the count
// after the warm-up by at most --fd-growth (default 0).
//
// How much was replayed comes from the driver itself: with the loss check on, each start of the
// file steps the packet counter back from the file's last packet to its first, which adds one
// fixed amount to the published total. The total is therefore a whole number of replays, and a
// total that is not means a packet was lost or repeated on the way.
//
//   tervane_soak [--seconds S] [--capture FILE] [--sample S] [--warm-up S] [--rss-growth-mib M]
//                [--fd-growth N] [--reliable]
#include <dirent.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "test_timing.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kDevicePacketsPerSecond = 11111.0;
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  double seconds = 300.0;
  std::string capture = TERVANE_SAMPLE_CAPTURE;
  double sample = 5.0;
  double warm_up = -1.0;  // default: a quarter of the run, at most 30 s
  double rss_growth_mib = 4.0;
  long fd_growth = 0;
  bool reliable = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reliable") {
      o.reliable = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--seconds") {
      o.seconds = std::atof(v);
    } else if (a == "--capture") {
      o.capture = v;
    } else if (a == "--sample") {
      o.sample = std::atof(v);
    } else if (a == "--warm-up") {
      o.warm_up = std::atof(v);
    } else if (a == "--rss-growth-mib") {
      o.rss_growth_mib = std::atof(v);
    } else if (a == "--fd-growth") {
      o.fd_growth = std::atol(v);
    } else {
      return false;
    }
  }
  if (o.warm_up < 0) o.warm_up = std::min(30.0, o.seconds / 4);
  return o.seconds > 0 && o.sample > 0 && o.warm_up < o.seconds;
}

// The data packets of the capture as the driver's data-port source sees them (from the device
// address to the data port), their frame markers, and what one replay adds to the loss total.
struct CaptureFacts {
  uint64_t packets = 0;
  uint64_t frames = 0;
  int64_t loss_per_replay = 0;
  bool contiguous = true;
};

bool readCapture(const std::string& path, CaptureFacts& facts) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* handle = pcap_open_offline(path.c_str(), errbuf);
  if (handle == nullptr) {
    std::fprintf(stderr, "tervane_soak: %s\n", errbuf);
    return false;
  }
  bpf_program filter{};
  if (pcap_compile(handle, &filter, "src host 192.168.1.200 && udp dst port 2368", 1,
                   PCAP_NETMASK_UNKNOWN) != 0) {
    pcap_close(handle);
    return false;
  }
  int offset = 0;
  int width = 0;
  int record_size = 0;
  int record_count = 0;
  int64_t first = -1;
  int64_t last = -1;
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  while (pcap_next_ex(handle, &header, &bytes) == 1) {
    if (header->caplen < 42 + 1206 || pcap_offline_filter(&filter, header, bytes) == 0) continue;
    const uint8_t* data = bytes + 42;
    if (width == 0) {
      const bool double_echo = (data[1205] & 0xEF) == 2;
      using tervane_driver::DoubleEcho;
      using tervane_driver::SingleEcho;
      offset = double_echo ? DoubleEcho::kCounterOffset : SingleEcho::kCounterOffset;
      width = double_echo ? DoubleEcho::kCounterWidth : SingleEcho::kCounterWidth;
      record_size = double_echo ? DoubleEcho::kRecordSize : SingleEcho::kRecordSize;
      record_count = double_echo ? DoubleEcho::kRecordCount : SingleEcho::kRecordCount;
    }
    const auto counter = static_cast<int64_t>(tervane_driver::readBigEndian(data + offset, width));
    if (first < 0) first = counter;
    if (tervane_driver::lostPackets(last, counter) != 0) facts.contiguous = false;
    last = counter;
    ++facts.packets;
    for (int n = 0; n < record_count; ++n) {
      facts.frames += tervane_driver::isFrameMarker(data + n * record_size);
    }
  }
  pcap_freecode(&filter);
  pcap_close(handle);
  facts.loss_per_replay = tervane_driver::lostPackets(last, first);
  return facts.packets > 0;
}

// A field of /proc/PID/status in bytes (VmRSS, RssAnon, RssShmem, ...); -1 when it is not there.
long statusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size()) * 1024;
  }
  return -1;
}

long rssBytes(pid_t pid) { return statusBytes(pid, "VmRSS"); }

long openDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

struct Sample {
  double t;
  long rss;
  long anonymous;
  long fds;
  int64_t loss_total;
  long frames;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tervane_soak [--seconds S] [--capture FILE] [--sample S] [--warm-up S] "
                 "[--rss-growth-mib M] [--fd-growth N] [--reliable]\n");
    return 2;
  }
  CaptureFacts facts;
  if (!readCapture(o.capture, facts)) {
    std::fprintf(stderr, "tervane_soak: no data packets in %s\n", o.capture.c_str());
    return 2;
  }
  if (!facts.contiguous || facts.loss_per_replay <= 0) {
    std::fprintf(stderr,
                 "tervane_soak: %s has gaps in its packet counter, or its replays cannot be "
                 "told apart by the counter\n",
                 o.capture.c_str());
    return 2;
  }
  std::printf("soak: %s, %llu data packets (%.1f s of device time), %llu frame markers\n",
              o.capture.c_str(), static_cast<unsigned long long>(facts.packets),
              facts.packets / kDevicePacketsPerSecond,
              static_cast<unsigned long long>(facts.frames));
  std::printf("soak: %.0f s, samples every %.0f s, warm-up %.0f s\n", o.seconds, o.sample,
              o.warm_up);

  const char* ros_argv[] = {"tervane_soak"};
  rclcpp::init(1, ros_argv);
  auto node = std::make_shared<rclcpp::Node>("tervane_soak");
  std::atomic<long> frames{0};
  std::atomic<int64_t> loss_total{0};
  std::atomic<bool> loss_whole{true};
  const int64_t per_replay = facts.loss_per_replay;
  auto clouds = node->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", o.reliable ? rclcpp::QoS(10) : rclcpp::QoS(10).best_effort(),
      [&](sensor_msgs::msg::PointCloud2::SharedPtr) { ++frames; });
  auto loss = node->create_subscription<std_msgs::msg::Int64>(
      "packet_loss", 1000, [&](std_msgs::msg::Int64::SharedPtr total) {
        loss_total = total->data;
        if (total->data % per_replay != 0) loss_whole = false;
      });
  std::atomic<bool> spinning{true};
  std::thread spinner([&] {
    while (spinning) {
      rclcpp::spin_some(node);
      std::this_thread::sleep_for(1ms);
    }
  });

  ChildProcess driver(driverCommand(
      TERVANE_DRIVER_NODE,
      {"pcap:=" + o.capture, "read_fast:=true", "read_once:=false", "packet_loss:=true"}));
  bool ok = driver.waitForOutput("Lidar echo mode:", 30s);
  std::vector<Sample> samples;
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto sampleNow = [&] {
    return Sample{elapsed(),
                  rssBytes(driver.pid()),
                  statusBytes(driver.pid(), "RssAnon"),
                  openDescriptors(driver.pid()),
                  loss_total.load(),
                  frames.load()};
  };
  double next_sample = 0.0;
  bool alive = ok;
  while (alive && elapsed() < o.seconds) {
    // Reading the driver's output is what keeps it from blocking on a full pipe.
    driver.waitForOutput(std::string(1, '\0'), 100ms);
    if (elapsed() < next_sample) continue;
    const Sample s = sampleNow();
    alive = s.rss > 0 && s.fds > 0;
    if (!alive) break;
    samples.push_back(s);
    std::printf(
        "soak: %6.1f s  rss %6.1f MiB (anonymous %6.1f)  fds %3ld  replays %6lld  clouds %7ld\n",
        s.t, s.rss / kMiB, s.anonymous / kMiB, s.fds,
        static_cast<long long>(s.loss_total / per_replay), s.frames);
    std::fflush(stdout);
    next_sample += o.sample;
  }
  // The end-of-run sample.
  if (alive) {
    const Sample s = sampleNow();
    if (s.rss > 0 && s.fds > 0) samples.push_back(s);
  }
  driver.signal(SIGINT);
  const int status = driver.waitForExit(20s);
  spinning = false;
  spinner.join();
  rclcpp::shutdown();

  if (!ok || samples.size() < 2) {
    std::printf("soak: FAILED, the driver did not run through the soak\n%s\n",
                driver.output().c_str());
    return 1;
  }
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  // The first sample at or after the end of the warm-up, and the highest size up to it.
  const Sample* warm = &samples.back();
  long rss_warm = 0;
  for (const Sample& s : samples) {
    rss_warm = std::max(rss_warm, s.rss);
    if (s.t >= o.warm_up) {
      warm = &s;
      break;
    }
  }
  long rss_max = 0;
  for (const Sample& s : samples) rss_max = std::max(rss_max, s.rss);

  const double replays = static_cast<double>(last.loss_total / per_replay);
  // Each counted replay is a whole file; the one in progress at the end is not counted.
  const double packets = replays * static_cast<double>(facts.packets);
  const double device_hours = packets / kDevicePacketsPerSecond / 3600.0;
  const double minutes = last.t / 60.0;
  std::printf("soak: %.0f s: %.0f replays, at least %.0f data packets and %.0f frames decoded\n",
              last.t, replays, packets, replays * static_cast<double>(facts.frames));
  std::printf(
      "soak: device time %.2f h (%.3f h per minute; 24 h in %.1f min), %ld clouds "
      "received\n",
      device_hours, device_hours / minutes,
      device_hours > 0 ? 24.0 / (device_hours / minutes) : 0.0, last.frames);
  std::printf(
      "soak: rss first %.1f MiB, highest up to the warm-up (%.0f s) %.1f MiB, max %.1f MiB, "
      "last %.1f MiB; %s subscriber\n",
      first.rss / kMiB, warm->t, rss_warm / kMiB, rss_max / kMiB, last.rss / kMiB,
      o.reliable ? "reliable" : "best-effort");
  std::printf("soak: fds first %ld, after warm-up %ld, last %ld\n", first.fds, warm->fds, last.fds);

  bool passed = true;
  const double growth_mib = (last.rss - rss_warm) / kMiB;
  if (!test_timing::memoryGrowthIsJudged()) {
    std::printf(
        "soak: memory not judged: freed memory is held in the address sanitizer's "
        "quarantine\n");
  } else if (growth_mib >= o.rss_growth_mib) {
    std::printf("soak: FAILED: memory grew by %.1f MiB after the warm-up (limit %.1f MiB)\n",
                growth_mib, o.rss_growth_mib);
    passed = false;
  }
  if (last.fds - warm->fds > o.fd_growth) {
    std::printf("soak: FAILED: %ld more open descriptors than after the warm-up\n",
                last.fds - warm->fds);
    passed = false;
  }
  if (!loss_whole) {
    std::printf("soak: FAILED: a loss total was not a whole number of replays of %lld\n",
                static_cast<long long>(per_replay));
    passed = false;
  }
  if (replays < 1 || last.frames == 0) {
    std::printf("soak: FAILED: nothing was replayed or received\n");
    passed = false;
  }
  if (status != 0) {
    std::printf("soak: FAILED: the driver ended with %d\n", status);
    passed = false;
  }
  std::printf(
      "soak: %s (rule: last rss - highest rss up to the warm-up < %.1f MiB, fds last - after "
      "warm-up <= %ld)\n",
      passed ? "passed" : "FAILED", o.rss_growth_mib, o.fd_growth);
  return passed ? 0 : 1;
}
