// Publish-to-receive latency, throughput and CPU cost of PointCloud2 between two processes.
//   bench_transport sub <count> <timeout_s>          prints one result line when done
//   bench_transport pub <points> <count> <rate_hz>   rate 0: as fast as publish() returns
// The publisher stamps each cloud with the steady clock just before publish(); the subscriber
// takes the difference on arrival, in its callback (the clocks are the same machine's).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

using sensor_msgs::msg::PointCloud2;
using Clock = std::chrono::steady_clock;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// User plus system time of the whole process, so the middleware's own threads are included.
double cpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: for 5 values and p = 0.9, 0.9 * 4 + 0.5 = 4.1 picks index 4. The min keeps the
  // index inside the vector.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int subscribe(int count, int timeout_s) {
  auto node = std::make_shared<rclcpp::Node>("bench_sub");
  std::vector<double> latency_ms;
  size_t bytes = 0;
  int64_t first_ns = 0, last_ns = 0;
  double cpu_start = 0;
  // The returned handle must stay in scope, as dropping it ends the subscription. The callback
  // runs inside spin_once on this thread, so it can change the locals it captures without a lock.
  auto sub = node->create_subscription<PointCloud2>(
      "bench_cloud", 10, [&](const PointCloud2::ConstSharedPtr& msg) {
        const int64_t now = nowNs();
        const int64_t sent =
            static_cast<int64_t>(msg->header.stamp.sec) * 1000000000LL + msg->header.stamp.nanosec;
        // Time and CPU are counted from the first arrival, which keeps start-up and the wait for a
        // publisher out of the rates.
        if (latency_ms.empty()) {
          first_ns = now;
          cpu_start = cpuSeconds();
        }
        last_ns = now;
        latency_ms.push_back((now - sent) / 1e6);
        bytes += msg->data.size();
      });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (rclcpp::ok() && static_cast<int>(latency_ms.size()) < count && Clock::now() < deadline) {
    // Returns after 100 ms at the latest, so the deadline and a shutdown are noticed without
    // traffic.
    exec.spin_once(std::chrono::milliseconds(100));
  }
  const double cpu = cpuSeconds() - cpu_start;
  const size_t n = latency_ms.size();
  const double span_s = n > 1 ? (last_ns - first_ns) / 1e9 : 0;
  // Throughput counts the messages after the first, over the time from the first to the last.
  const double rate = span_s > 0 ? (n - 1) / span_s : 0;
  // Takes one average message off the total, to match the intervals: 5 messages of 100 bytes count
  // as 400 bytes over 4 intervals.
  const double mbps = n > 1 ? (bytes - bytes / n) / span_s / 1e6 : 0;
  std::printf(
      "received=%zu median_ms=%.3f p90_ms=%.3f min_ms=%.3f max_ms=%.3f rate_hz=%.1f "
      "throughput_MBps=%.1f sub_cpu_ms_per_msg=%.3f\n",
      n, percentile(latency_ms, 0.5), percentile(latency_ms, 0.9), percentile(latency_ms, 0.0),
      percentile(latency_ms, 1.0), rate, mbps, n > 1 ? cpu * 1e3 / (n - 1) : 0);
  std::fflush(stdout);
  return n == static_cast<size_t>(count) ? 0 : 1;
}

int publish(uint32_t points, int count, double rate_hz) {
  auto node = std::make_shared<rclcpp::Node>("bench_pub");
  auto pub = node->create_publisher<PointCloud2>("bench_cloud", 10);
  PointCloud2 cloud;
  cloud.header.frame_id = "bench";
  cloud.height = 1;
  cloud.width = points;
  cloud.point_step = 32;
  cloud.row_step = 32 * points;
  cloud.data.assign(cloud.row_step, 0x5a);
  for (const char* name : {"x", "y", "z", "intensity"}) {
    sensor_msgs::msg::PointField f;
    f.name = name;
    // The size before the push gives the offsets 0, 4, 8 and 12. The other 16 bytes of each point
    // are carried but described by no field.
    f.offset = static_cast<uint32_t>(cloud.fields.size() * 4);
    f.datatype = sensor_msgs::msg::PointField::FLOAT32;
    f.count = 1;
    cloud.fields.push_back(f);
  }
  // Clouds sent before a subscriber is matched could be missed, and it would then wait in vain for
  // its full count. There is no time limit here; only a shutdown ends the wait early.
  while (rclcpp::ok() && pub->get_subscription_count() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let discovery settle
  const auto period = rate_hz > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate_hz))
                                  : std::chrono::nanoseconds(0);
  auto next = Clock::now();
  const double cpu_start = cpuSeconds();
  double publish_ms_total = 0;
  for (int i = 0; i < count && rclcpp::ok(); ++i) {
    if (rate_hz > 0) {
      // Sleeps to points on a fixed schedule, so the time publish takes does not add to the
      // period. At 10 Hz next moves on by 100 ms per round, and after a slow call the following
      // sleeps return at once until the schedule is caught up.
      std::this_thread::sleep_until(next);
      next += period;
    }
    const int64_t t = nowNs();
    // Splits the steady time so that the subscriber can rebuild it: t = 12345678901 becomes sec 12
    // and nanosec 345678901.
    cloud.header.stamp.sec = static_cast<int32_t>(t / 1000000000LL);
    cloud.header.stamp.nanosec = static_cast<uint32_t>(t % 1000000000LL);
    pub->publish(cloud);
    publish_ms_total += (nowNs() - t) / 1e6;
  }
  // Read before the wait below, so idling until the subscriber leaves is not charged to the
  // messages.
  const double cpu = cpuSeconds() - cpu_start;
  std::printf("pub_cpu_ms_per_msg=%.3f publish_call_ms=%.3f\n", cpu * 1e3 / count,
              publish_ms_total / count);
  std::fflush(stdout);
  // Stay until the subscriber has what it needs (it leaves first).
  while (rclcpp::ok() && pub->get_subscription_count() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::init(argc, argv);
  const std::string role = argc > 1 ? argv[1] : "";
  // Stays 2 when the role or the number of arguments does not fit, which selects the usage line
  // below. The two roles themselves return 0 or 1.
  int rc = 2;
  if (role == "sub" && argc > 3) rc = subscribe(std::atoi(argv[2]), std::atoi(argv[3]));
  if (role == "pub" && argc > 4) {
    rc = publish(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)), std::atoi(argv[3]),
                 std::atof(argv[4]));
  }
  if (rc == 2) std::fprintf(stderr, "usage: bench_transport sub N T | pub POINTS N RATE\n");
  // The nodes are local to subscribe and publish, so they are already gone when the runtime shuts
  // down.
  rclcpp::shutdown();
  return rc;
}
