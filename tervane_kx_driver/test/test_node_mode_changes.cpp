// The driver as a process while the device changes what it reports, or reports it late: data
// from a device with the fine vertical unit before its first device-information packet, the echo
// mode switched while the driver runs, frame-pair mode reported by one garbled packet and then
// really switched on and off, and a flood of frame markers. This test plays the device on a
// loopback address with real UDP sockets and checks every cloud it receives through DDS: each
// point must lie where the record it came from puts it. Runs in a network namespace of its own
// (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "scripted_device.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tervane_driver::testing::DeviceInfoBuilder;
using tervane_driver::testing::PacketBuilder;

namespace {

constexpr const char* kDevice = "127.0.0.62";
constexpr uint16_t kMsopPort = 24691;
constexpr uint16_t kDifopPort = 24692;
constexpr int kPacketsPerFrame = 20;
constexpr double kFineUnit = 0.0025;  // degrees per unit of the vertical angle field
// Points per marker interval: the marker takes record 0 of the frame's first packet.
constexpr uint32_t kSingleFrame = 148 + (kPacketsPerFrame - 1) * 149;
constexpr uint32_t kDoubleFrame = 2 * (98 + (kPacketsPerFrame - 1) * 99);

const std::string kRed = "\033[1m\033[31m";

// Record n of every packet; its number goes into the intensity of both its returns.
int azimuthRaw(int n) { return n * 80 - 5920; }          // -59.2 to +59.2 degrees
int verticalRaw(int n) { return (n * 37) % 641 - 320; }  // -0.8 to +0.8 degrees in fine units

bool isDoubleEcho(uint8_t code) { return (code & 0xEF) == 0x02; }

// Data packet `index` of the stream in the mode of `code`: a frame marker every kPacketsPerFrame
// packets, returns at 10 to 13 m (the second 1 m behind) otherwise.
std::vector<uint8_t> dataPacket(uint64_t index, uint8_t code) {
  PacketBuilder builder(isDoubleEcho(code));
  builder.code(0x00, code).counter(index & 0xFFFF);
  const int p = static_cast<int>(index % kPacketsPerFrame);
  for (int n = 0; n < builder.recordCount(); ++n) {
    if (p == 0 && n == 0) {
      builder.marker(0);
      continue;
    }
    const uint32_t distance = 10000 + p * 150 + n;
    builder.record(n, static_cast<uint16_t>(azimuthRaw(n)), n % 4, verticalRaw(n), distance,
                   static_cast<uint8_t>(n), distance + 1000, static_cast<uint8_t>(n));
  }
  return {builder.bytes.begin(), builder.bytes.end()};
}

// A device-information packet of a device with the fine vertical unit; `frame_pair` is byte 231.
std::vector<uint8_t> difopPacket(uint8_t frame_pair) {
  namespace pr = tervane_driver::protocol;
  return DeviceInfoBuilder()
      .deviceIp({127, 0, 0, 62})
      .destinationIp({127, 0, 0, 1})
      .ports(kMsopPort, kDifopPort)
      .set(pr::kAngleCorrectionOffset, {1})  // the device corrects the distortion
      .set(pr::kFramePairOffset, {frame_pair})
      .set(pr::kScaleSelectorOffset, {0x01, 0x20})  // firmware that reports the fine unit
      .vector();
}

// The mode the scripted device streams in: the echo code of its data packets and the frame-pair
// byte of its device information. Declared before the device, so that it outlives its thread.
struct DeviceMode {
  std::atomic<uint8_t> code{0x11};
  std::atomic<uint8_t> frame_pair{0x00};
};

DeviceScript modeScript(const DeviceMode& mode) {
  return {kDevice,
          0,
          kMsopPort,
          kDifopPort,
          [&mode](uint64_t index) { return dataPacket(index, mode.code); },
          [&mode] { return difopPacket(mode.frame_pair); },
          200ms,
          nullptr};
}

// A data packet of nothing but frame markers.
std::vector<uint8_t> markerPacket() {
  PacketBuilder builder;
  builder.code(0x00, 0x11);
  for (int n = 0; n < builder.recordCount(); ++n) builder.marker(n);
  return {builder.bytes.begin(), builder.bytes.end()};
}

// Points of `cloud` that do not lie where the record they carry puts them, for a device with the
// fine vertical unit that corrects its own distortion: the driver's tables take each angle to the
// 0.01-degree entry below it.
size_t misplacedPoints(const sensor_msgs::msg::PointCloud2& cloud) {
  size_t misplaced = 0;
  for (size_t i = 0; i < cloud.width && (i + 1) * cloud.point_step <= cloud.data.size(); ++i) {
    const uint8_t* point = cloud.data.data() + i * cloud.point_step;
    float x, y, z, intensity;
    uint16_t ring;
    std::memcpy(&x, point + 0, 4);
    std::memcpy(&y, point + 4, 4);
    std::memcpy(&z, point + 8, 4);
    std::memcpy(&intensity, point + 16, 4);
    std::memcpy(&ring, point + 20, 2);
    const int n = static_cast<int>(intensity);
    const double r = std::sqrt(double{x} * x + double{y} * y + double{z} * z);
    const double elevation = std::asin(z / r) * 180.0 / M_PI;
    const double azimuth = std::atan2(x, y) * 180.0 / M_PI;
    const bool placed = n >= 0 && n <= 148 && ring == n % 4 && r > 9.0 && r < 15.0 &&
                        std::abs(elevation - verticalRaw(n) * kFineUnit) < 0.012 &&
                        std::abs(azimuth - azimuthRaw(n) * 0.01) < 0.012;
    misplaced += placed ? 0 : 1;
  }
  return misplaced;
}

struct Received {
  Clock::time_point when;
  uint32_t width;
  size_t misplaced;
};

// A subscriber in this process that checks every cloud as it arrives.
class Listener {
 public:
  explicit Listener(const std::string& name) : node_(std::make_shared<rclcpp::Node>(name)) {
    subscription_ = node_->create_subscription<sensor_msgs::msg::PointCloud2>(
        "tervane_point_cloud", 10, [this](sensor_msgs::msg::PointCloud2::SharedPtr cloud) {
          const Received received{Clock::now(), cloud->width, misplacedPoints(*cloud)};
          std::lock_guard<std::mutex> lock(mutex_);
          clouds_.push_back(received);
        });
    spinner_ = std::thread([this] {
      while (spinning_) {
        rclcpp::spin_some(node_);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Listener() {
    spinning_ = false;
    spinner_.join();
  }

  std::vector<Received> clouds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clouds_;
  }
  size_t count() const { return clouds().size(); }

  // Waits until `done(clouds)` holds.
  template <typename Done>
  bool waitFor(Done done, std::chrono::seconds limit) const {
    const auto end = Clock::now() + test_timing::scaled(limit);
    while (!done(clouds())) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool waitForCount(size_t count, std::chrono::seconds limit) const {
    return waitFor([count](const std::vector<Received>& c) { return c.size() >= count; }, limit);
  }
  // Waits until the last `run` clouds have the width `width`.
  bool waitForRun(uint32_t width, size_t run, std::chrono::seconds limit) const {
    return waitFor(
        [=](const std::vector<Received>& c) {
          if (c.size() < run) return false;
          for (size_t i = c.size() - run; i < c.size(); ++i) {
            if (c[i].width != width) return false;
          }
          return true;
        },
        limit);
  }

 private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Subscription<sensor_msgs::msg::PointCloud2>::SharedPtr subscription_;
  mutable std::mutex mutex_;
  std::vector<Received> clouds_;
  std::atomic<bool> spinning_{true};
  std::thread spinner_;
};

std::vector<std::string> liveParameters() {
  return {std::string("device_ip:=") + kDevice, "msop_port:=" + std::to_string(kMsopPort),
          "difop_port:=" + std::to_string(kDifopPort)};
}

std::vector<uint32_t> widths(const std::vector<Received>& clouds, size_t from = 0) {
  std::vector<uint32_t> found;
  for (size_t i = from; i < clouds.size(); ++i) found.push_back(clouds[i].width);
  return found;
}

size_t misplacedIn(const std::vector<Received>& clouds) {
  size_t misplaced = 0;
  for (const Received& c : clouds) misplaced += c.misplaced;
  return misplaced;
}

long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

}  // namespace

// Data arrives well before the first device-information packet, which reports the fine unit:
// returns decoded with the initial coarse unit would put most points of the first cloud far above
// or below where they belong. Every cloud published is whole and right, in both echo modes and
// with frame pairs.
TEST(ModeChanges, NoCloudHoldsReturnsDecodedBeforeTheVerticalUnitIsKnown) {
  struct Case {
    const char* name;
    uint8_t code;
    uint8_t frame_pair;
    uint32_t width;
  };
  const Case cases[] = {
      {"single echo", 0x11, 0x00, kSingleFrame},
      {"double echo", 0x12, 0x00, kDoubleFrame},
      {"single echo, frame pairs", 0x11, 0x40, 2 * kSingleFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceMode mode;
    ScriptedDevice device(modeScript(mode));
    ASSERT_TRUE(device.bound());
    mode.code = c.code;
    mode.frame_pair = c.frame_pair;
    Listener listener("fine_unit_listener");
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
    ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
    device.stream(true, false);
    ASSERT_TRUE(driver.waitForOutput(isDoubleEcho(c.code) ? "double echo" : "single echo", 20s))
        << driver.output();
    // Frames of data decoded before the unit is known.
    std::this_thread::sleep_for(300ms);
    device.stream(true, true);
    ASSERT_TRUE(listener.waitForCount(4, 30s)) << driver.output();
    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();

    const std::vector<Received> clouds = listener.clouds();
    for (size_t i = 0; i < clouds.size(); ++i) {
      EXPECT_EQ(clouds[i].misplaced, 0u) << "cloud " << i << " of " << clouds[i].width;
      EXPECT_EQ(clouds[i].width, c.width) << "cloud " << i;
    }
  }
}

// The device switches its echo mode while the driver runs, in the middle of a frame: the driver
// follows it both ways and says so, and no cloud holds returns of the mode it has left or
// returns decoded as the other mode.
TEST(ModeChanges, EchoModeSwitchedWhileRunningIsFollowed) {
  DeviceMode mode;
  ScriptedDevice device(modeScript(mode));
  ASSERT_TRUE(device.bound());
  Listener listener("echo_mode_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  mode.code = 0x11;
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();

  const size_t offset = driver.output().size();
  mode.code = 0x12;
  EXPECT_TRUE(listener.waitForRun(kDoubleFrame, 3, 30s)) << driver.output();
  const std::string switched = driver.output().substr(offset);
  EXPECT_NE(switched.find("Lidar angle distortion correction on\033[0m\n\033[1m\033[37mLidar "
                          "echo mode: double echo\033[0m\n\n"),
            std::string::npos)
      << switched;
  mode.code = 0x11;
  EXPECT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();

  const std::vector<Received> clouds = listener.clouds();
  EXPECT_EQ(misplacedIn(clouds), 0u);
  // The first cloud holds what came since start, which may be part of a frame.
  for (size_t i = 1; i < clouds.size(); ++i) {
    EXPECT_TRUE(clouds[i].width == kSingleFrame || clouds[i].width == kDoubleFrame)
        << "cloud " << i << " of " << clouds[i].width;
  }
}

// A data packet whose mode the driver cannot decode, and packets that report the variant to a
// driver set up for the standard unit: what they touch is not published, a red line says why
// once, and clouds come again when the packets are back to the mode the driver follows.
TEST(ModeChanges, PacketsOfAModeTheDriverCannotFollowAreHeldBack) {
  struct Case {
    const char* name;
    uint8_t variant_marker;
    uint8_t code;
    const char* line;
  };
  const Case cases[] = {
      {"unknown echo code", 0x00, 0x13,
       "Lidar echo mode unknown (code 0x13): no point cloud is published until a known mode is "
       "back."},
      {"the variant", 0xC0, 0x11,
       "Lidar variant changed: no point cloud is published until it is back; restart the driver "
       "to follow it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceMode mode;
    ScriptedDevice device(modeScript(mode));
    ASSERT_TRUE(device.bound());
    Listener listener("held_mode_listener");
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
    ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
    mode.code = 0x11;
    device.stream(true, true);
    ASSERT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();
    // Device information with a non-zero gate word, so that the variant marker counts.
    std::vector<uint8_t> difop = difopPacket(0x00);
    difop[184] = 0x01;
    difop[185] = 0x02;
    device.stream(false, false);
    device.send(kDifopPort, difop);
    std::this_thread::sleep_for(300ms);

    // A stream of such packets, cut into three runs by a packet of the mode the driver follows.
    const size_t before = listener.count();
    for (int run = 0; run < 3; ++run) {
      for (int i = 0; i < 3 * kPacketsPerFrame; ++i) {
        std::vector<uint8_t> packet = dataPacket(i, 0x11);
        packet[1204] = c.variant_marker;
        packet[1205] = c.code;
        device.send(kMsopPort, packet);
        std::this_thread::sleep_for(1ms);
      }
      device.send(kMsopPort, dataPacket(1, 0x11));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(listener.count(), before) << driver.output();
    EXPECT_EQ(driver.count(kRed + c.line + "\033[0m\n"), 3u) << driver.output();

    device.stream(true, true);
    EXPECT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();
    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
    EXPECT_EQ(misplacedIn(listener.clouds()), 0u);
  }
}

// One garbled device-information packet reports frame pairs among packets that do not: the
// clouds stay single frames. When the device really switches frame pairs on and then off, the
// clouds follow both ways.
TEST(ModeChanges, FramePairModeFollowsTheDeviceInformationBothWays) {
  DeviceMode mode;
  ScriptedDevice device(modeScript(mode));
  ASSERT_TRUE(device.bound());
  Listener listener("frame_pair_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();

  const size_t garbled_from = listener.count();
  std::this_thread::sleep_for(100ms);
  device.send(kDifopPort, difopPacket(0x40));
  // Several device-information packets later.
  std::this_thread::sleep_for(1500ms);
  const std::vector<Received> after_garbled = listener.clouds();
  ASSERT_GT(after_garbled.size(), garbled_from + 10) << driver.output();
  EXPECT_EQ(widths(after_garbled, garbled_from),
            std::vector<uint32_t>(after_garbled.size() - garbled_from, kSingleFrame));

  mode.frame_pair = 0x40;
  EXPECT_TRUE(listener.waitForRun(2 * kSingleFrame, 5, 30s)) << driver.output();
  mode.frame_pair = 0x00;
  EXPECT_TRUE(listener.waitForRun(kSingleFrame, 5, 30s)) << driver.output();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
  EXPECT_EQ(misplacedIn(listener.clouds()), 0u);
}

// A flood of frame markers from the device address: every marker ends a frame, but the driver
// keeps at most one publication waiting, so the clouds of the stream after the flood are not held
// up behind a queue of the flood's, and its memory does not grow with the markers.
TEST(ModeChanges, AFloodOfFrameMarkersKeepsOnePublicationWaiting) {
  DeviceMode mode;
  ScriptedDevice device(modeScript(mode));
  ASSERT_TRUE(device.bound());
  Listener listener("marker_flood_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForRun(kSingleFrame, 3, 30s)) << driver.output();
  device.stream(false, true);
  std::this_thread::sleep_for(300ms);
  const long before = residentBytes(driver.pid());

  // About 4000 packets, 600,000 markers: as many as the driver reads as they come.
  const uint64_t sent = device.burst(markerPacket(), 4, 1000ms);
  std::this_thread::sleep_for(100ms);
  const long grown = residentBytes(driver.pid()) - before;
  const auto resumed = Clock::now();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForRun(kSingleFrame, 1, 30s)) << driver.output();
  const auto first_whole = listener.clouds().back().when;
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();

  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(first_whole - resumed);
  std::printf(
      "%llu marker packets; driver grew by %ld KiB; first whole cloud %lld ms after the "
      "stream resumed\n",
      static_cast<unsigned long long>(sent), grown / 1024, static_cast<long long>(latency.count()));
  // The stream's next whole frame is sent within 45 ms.
  EXPECT_LT(latency, test_timing::scaled(500ms));
  EXPECT_LT(grown, test_timing::residentBound(16L << 20)) << "grew by " << (grown >> 20) << " MiB";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  rclcpp::init(argc, argv);
  const int result = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return result;
}
