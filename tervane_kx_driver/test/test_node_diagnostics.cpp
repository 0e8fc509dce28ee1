// /diagnostics as another ROS process reads it: the driver waiting for its device, a simulated
// device that loses packets and reports a fault, a driver held up until the kernel drops packets
// on its socket, and a capture replayed without a fault. Runs in a network namespace of its own
// with the device's address on lo (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_timing.hpp"

using namespace std::chrono_literals;
using diagnostic_msgs::msg::DiagnosticStatus;

namespace {

constexpr const char* kDevice = "192.168.1.200";
// The simulator takes commands on port 2368 of the device address: its data go to another port.
constexpr const char* kMsopPort = "2380";

// Collects every status published on /diagnostics.
class DiagnosticsListener {
 public:
  DiagnosticsListener() : node_(std::make_shared<rclcpp::Node>("diagnostics_listener")) {
    subscription_ = node_->create_subscription<diagnostic_msgs::msg::DiagnosticArray>(
        "/diagnostics", 10, [this](std::shared_ptr<diagnostic_msgs::msg::DiagnosticArray> array) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (const DiagnosticStatus& status : array->status) {
            statuses_.push_back(status);
          }
        });
  }

  // The first status from now on for which `accept` holds, within `timeout`; false when none.
  bool waitFor(const std::function<bool(const DiagnosticStatus&)>& accept,
               std::chrono::milliseconds timeout, DiagnosticStatus* found = nullptr) {
    std::size_t seen = count();
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      rclcpp::spin_some(node_);
      std::lock_guard<std::mutex> lock(mutex_);
      for (; seen < statuses_.size(); ++seen) {
        if (accept(statuses_[seen])) {
          if (found) {
            *found = statuses_[seen];
          }
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_.size();
  }

 private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Subscription<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr subscription_;
  std::mutex mutex_;
  std::vector<DiagnosticStatus> statuses_;
};

std::string valueOf(const DiagnosticStatus& status, const std::string& key) {
  for (const auto& entry : status.values) {
    if (entry.key == key) {
      return entry.value;
    }
  }
  return "(missing)";
}

// A value that is a count; -1 when it is not one.
int64_t countOf(const DiagnosticStatus& status, const std::string& key) {
  const std::string text = valueOf(status, key);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoll(text);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string describe(const DiagnosticStatus& status) {
  std::string text = "level " + std::to_string(status.level) + " \"" + status.message + "\"";
  for (const auto& entry : status.values) {
    text += "\n  " + entry.key + ": " + entry.value;
  }
  return text;
}

class NodeDiagnostics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

}  // namespace

// Before the first data packet the driver already reports, and says what is missing.
TEST_F(NodeDiagnostics, WhileTheDeviceIsAwaitedNoDataIsAnError) {
  DiagnosticsListener listener;
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, {"msop_port:=2380"}));
  DiagnosticStatus status;
  ASSERT_TRUE(listener.waitFor([](const DiagnosticStatus&) { return true; }, 20s, &status))
      << driver.output();
  EXPECT_EQ(status.level, DiagnosticStatus::ERROR) << describe(status);
  EXPECT_EQ(status.message, "no data packets; no device information yet");
  EXPECT_EQ(status.name, "tervane_node: KX3300");
  EXPECT_EQ(status.hardware_id, "KX3300 192.168.1.200");
  EXPECT_EQ(valueOf(status, "echo mode"), "not known yet");
  EXPECT_EQ(valueOf(status, "kernel drops (SO_RXQ_OVFL)"), "0");
  // Still in start-up.
  EXPECT_EQ(driver.output().find("Lidar echo mode"), std::string::npos);
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
}

// A device that loses every 50th data packet on the way and reports two fault bits, in double
// echo with its own correction, frame pairs and NTP time; then the driver is held up for a
// second, so that the kernel drops what its socket cannot hold.
TEST_F(NodeDiagnostics, LostPacketsKernelDropsAndAFaultOfALiveDevice) {
  DiagnosticsListener listener;
  ChildProcess device({TERVANE_KX_SIMULATOR, "--device-ip", kDevice, "--msop-port", kMsopPort,
                       "--echo", "double", "--correction", "on", "--frame-pair", "--time-source",
                       "ntp", "--fault-code", "01800000", "--drop-every", "50", "--quiet"});
  std::vector<std::string> command = driverCommand(
      TERVANE_DRIVER_NODE,
      {std::string("msop_port:=") + kMsopPort, "packet_loss:=true", "time_synchronization:=true"});
  command.insert(command.end(), {"-r", "__ns:=/front"});
  ChildProcess driver(command);

  // A period in which clouds came after device information and packets were lost.
  DiagnosticStatus status;
  ASSERT_TRUE(listener.waitFor(
      [](const DiagnosticStatus& s) {
        return countOf(s, "clouds published") > 0 && countOf(s, "device information packets") > 0 &&
               countOf(s, "lost packets in the period") > 0;
      },
      30s, &status))
      << driver.output() << device.output();
  EXPECT_EQ(status.level, DiagnosticStatus::ERROR) << describe(status);
  EXPECT_TRUE(has(status.message, "device reports a fault: byte 887 bit 0, byte 888 bit 7"))
      << status.message;
  // 2 % of the packets: more than the 1 % that is an error.
  EXPECT_TRUE(has(status.message, "data packets lost (")) << status.message;
  EXPECT_EQ(status.name, "front/tervane_node: KX3300");
  EXPECT_EQ(status.hardware_id, "KX3300 192.168.1.200");
  EXPECT_EQ(valueOf(status, "fault code"), "00000001 10000000 00000000 00000000");
  EXPECT_EQ(valueOf(status, "fault"), "byte 887 bit 0, byte 888 bit 7");
  EXPECT_EQ(valueOf(status, "echo mode"), "double echo");
  EXPECT_EQ(valueOf(status, "angle distortion correction"), "by the device");
  EXPECT_EQ(valueOf(status, "frame-pair mode"), "on");
  EXPECT_EQ(valueOf(status, "time stamps"), "device time");
  EXPECT_EQ(valueOf(status, "device time source"), "NTP");
  EXPECT_EQ(valueOf(status, "device address (device information)"), kDevice);
  EXPECT_EQ(valueOf(status, "expected data packets per second"), "11111.0");

  // Over the whole run, one packet in 50 is missing from the counter, besides what a busy host
  // may have dropped.
  const int64_t received = countOf(status, "data packets received");
  const int64_t lost = countOf(status, "lost packets (packet counter)");
  const int64_t drops_before = countOf(status, "kernel drops (SO_RXQ_OVFL)");
  ASSERT_GT(received, 0) << describe(status);
  ASSERT_GE(drops_before, 0) << describe(status);
  const double share =
      static_cast<double>(lost - drops_before) / static_cast<double>(received + lost);
  EXPECT_NEAR(share, 0.02, 0.005) << describe(status);

  // Held up for a second: 11111 packets come, the socket's queue holds a few thousand at most.
  driver.signal(SIGSTOP);
  std::this_thread::sleep_for(1s);
  driver.signal(SIGCONT);
  ASSERT_TRUE(listener.waitFor(
      [drops_before](const DiagnosticStatus& s) {
        return countOf(s, "kernel drops (SO_RXQ_OVFL)") > drops_before + 1000;
      },
      20s, &status))
      << driver.output();
  EXPECT_EQ(status.level, DiagnosticStatus::ERROR) << describe(status);
  // What the kernel dropped are gaps in the packet counter too, besides the device's own losses.
  const int64_t drops = countOf(status, "kernel drops (SO_RXQ_OVFL)") - drops_before;
  EXPECT_GE(countOf(status, "lost packets (packet counter)"), lost + drops) << describe(status);

  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
  device.signal(SIGINT);
  device.waitForExit(10s);
}

// The bundled capture, as fast as it reads: packets, clouds and device information without a
// fault, so every period is OK.
TEST_F(NodeDiagnostics, AReplayWithoutFaultIsOk) {
  DiagnosticsListener listener;
  ChildProcess driver(driverCommand(
      TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE, "read_fast:=true"}));
  DiagnosticStatus status;
  ASSERT_TRUE(listener.waitFor(
      [](const DiagnosticStatus& s) { return countOf(s, "clouds published") > 0; }, 30s, &status))
      << driver.output();
  // The first period may hold the start-up; the next is the replay's alone.
  ASSERT_TRUE(listener.waitFor([](const DiagnosticStatus&) { return true; }, 10s, &status));
  EXPECT_EQ(status.level, DiagnosticStatus::OK) << describe(status);
  EXPECT_TRUE(has(status.message, " data packets/s, ")) << status.message;
  EXPECT_EQ(valueOf(status, "kernel drops (SO_RXQ_OVFL)"), "none (capture replay)");
  EXPECT_EQ(valueOf(status, "expected data packets per second"), "not paced (read_fast)");
  EXPECT_EQ(valueOf(status, "lost packets (packet counter)"), "not counted (packet_loss is false)");
  EXPECT_EQ(valueOf(status, "fault"), "none");
  EXPECT_EQ(valueOf(status, "echo mode"), "single echo");
  EXPECT_EQ(valueOf(status, "angle distortion correction"), "by the driver");
  EXPECT_EQ(valueOf(status, "time stamps"), "host clock");
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
}
