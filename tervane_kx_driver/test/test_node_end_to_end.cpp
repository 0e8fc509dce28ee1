// From a capture to point clouds across processes: the driver replays a
// capture this test writes, and this test, as a subscriber in a process of
// its own, receives the clouds and the fault code. Runs in a network
// namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "pcap_records.hpp"

using namespace std::chrono_literals;
using tervane_driver::testing::PacketBuilder;

namespace {

constexpr const char* kDevice = "192.168.1.200";
constexpr int kPacketsPerFrame = 10;
constexpr int kFrames = 6;

struct Expected {
  float x, y, z, intensity;
  uint16_t ring;
};

// The record of packet `p` (within its frame) at position `n`.
int azimuthRaw(int n) { return n * 80 - 5920; }  // -59.2 to +59.2 degrees
int verticalRaw(int n) { return (n % 64) - 32; }
int lineOf(int n) { return n % 4; }
uint32_t distanceRaw(int p, int n) { return 10000 + p * 150 + n; }

// The conversion for a device that corrects its own distortion, worked from
// the device's definitions: 0.01-degree tables, angles truncated to an entry.
Expected expectedPoint(int p, int n) {
  auto entry = [](double degrees) {
    if (degrees < 0) {
      degrees += 360.0;
    }
    return static_cast<int>(degrees * 100) % 36000;
  };
  auto cosine = [](int i) {
    return i == 0 ? 1.0 : std::cos((i / 100.0) * 3.141592653589793 / 180.0);
  };
  auto sine = [](int i) {
    return i == 0 ? 0.0 : std::sin((i / 100.0) * 3.141592653589793 / 180.0);
  };
  const int ia = entry(azimuthRaw(n) * 0.01);
  const int iv = entry(verticalRaw(n) * 0.0025);
  const double distance = static_cast<double>(static_cast<float>(distanceRaw(p, n)) * 0.001f);
  const double r = cosine(iv) * distance;
  return {static_cast<float>(sine(ia) * r), static_cast<float>(r * cosine(ia)),
          static_cast<float>(distance * sine(iv)), static_cast<float>(n),
          static_cast<uint16_t>(lineOf(n))};
}

std::string writeCapture() {
  const std::string path = testing::TempDir() + "end_to_end.pcap";
  namespace pr = tervane_driver::protocol;
  const std::vector<uint8_t> difop =
      tervane_driver::testing::DeviceInfoBuilder()
          .set(pr::kFaultCodeOffset, {0x01, 0x80, 0x00, 0xFF})
          .set(pr::kScaleSelectorOffset, {0x00})  // vertical unit 0.0025 degrees
          .vector();
  std::vector<pcap_records::Record> records = {{kDevice, 2369, difop}};
  for (int packet = 0; packet < kFrames * kPacketsPerFrame; ++packet) {
    const int p = packet % kPacketsPerFrame;
    PacketBuilder builder;
    builder.code(0x00, 0x11).counter(static_cast<uint64_t>(packet));
    for (int n = 0; n < 149; ++n) {
      if (p == 0 && n == 0) {
        builder.marker(0);
        continue;
      }
      builder.record(n, static_cast<uint16_t>(azimuthRaw(n)), lineOf(n), verticalRaw(n),
                     distanceRaw(p, n), static_cast<uint8_t>(n));
    }
    records.push_back({kDevice, 2368, {builder.bytes.begin(), builder.bytes.end()}});
  }
  pcap_records::write(path, records);
  return path;
}

float floatAt(const std::vector<uint8_t>& data, std::size_t offset) {
  float value;
  std::memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

}  // namespace

TEST(NodeEndToEnd, ReplayedCaptureArrivesAsCloudsAndFaultCode) {
  rclcpp::init(0, nullptr);
  auto subscriber = std::make_shared<rclcpp::Node>("end_to_end_subscriber");
  std::mutex mutex;
  std::vector<sensor_msgs::msg::PointCloud2> clouds;
  std::vector<std::string> faults;
  auto cloud_subscription = subscriber->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        std::lock_guard<std::mutex> lock(mutex);
        if (clouds.size() < 4) {
          clouds.push_back(*cloud);
        }
      });
  auto fault_subscription = subscriber->create_subscription<std_msgs::msg::String>(
      "tervane_fault_code", 10, [&](std::shared_ptr<std_msgs::msg::String> fault) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(fault->data);
      });

  ChildProcess driver(
      driverCommand(TERVANE_DRIVER_NODE,
                    {"pcap:=" + writeCapture(), "packet_rate:=1000.0", "frame_id:=kx_front"}));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    rclcpp::spin_some(subscriber);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (clouds.size() >= 4 && !faults.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
  rclcpp::shutdown();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(faults.empty()) << driver.output();
  EXPECT_EQ(faults.front(), "00000001 10000000 00000000 11111111");
  ASSERT_EQ(clouds.size(), 4u) << driver.output();

  const uint32_t points = 148 + (kPacketsPerFrame - 1) * 149;
  // The first cloud may be a frame that started before the driver's first
  // decoded packet; every later one is whole.
  for (std::size_t i = 1; i < clouds.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& cloud = clouds[i];
    EXPECT_EQ(cloud.header.frame_id, "kx_front");
    ASSERT_EQ(cloud.width, points);
    EXPECT_EQ(cloud.height, 1u);
    ASSERT_EQ(cloud.point_step, 32u);
    ASSERT_EQ(cloud.data.size(), 32u * points);
    ASSERT_EQ(cloud.fields.size(), 6u);
    EXPECT_EQ(cloud.fields[4].name, "ring");
    EXPECT_EQ(cloud.fields[4].offset, 20u);

    // A few points of the first, a middle and the last packet of the frame.
    struct Probe {
      int p, n;
    };
    for (const Probe probe :
         {Probe{0, 1}, Probe{0, 148}, Probe{4, 0}, Probe{4, 77}, Probe{9, 148}}) {
      const std::size_t index = probe.p == 0 ? probe.n - 1 : 148 + (probe.p - 1) * 149 + probe.n;
      const std::size_t at = index * 32;
      const Expected expected = expectedPoint(probe.p, probe.n);
      SCOPED_TRACE(std::to_string(probe.p) + "/" + std::to_string(probe.n));
      EXPECT_EQ(floatAt(cloud.data, at + 0), expected.x);
      EXPECT_EQ(floatAt(cloud.data, at + 4), expected.y);
      EXPECT_EQ(floatAt(cloud.data, at + 8), expected.z);
      EXPECT_EQ(floatAt(cloud.data, at + 16), expected.intensity);
      uint16_t ring;
      std::memcpy(&ring, cloud.data.data() + at + 20, sizeof(ring));
      EXPECT_EQ(ring, expected.ring);
    }
  }
}
