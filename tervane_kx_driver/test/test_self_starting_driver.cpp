// The driver as a component container holds it: made, added to the host's executor, spun by it,
// and starting itself on a thread of its own. The device is the simulator, a separate process on
// loopback; everything runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/self_starting_driver.hpp"
#include "tervane_kx_driver/srv/frame_rate.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using tervane_driver::SelfStartingDriver;
using FrameRate = tervane_kx_driver::srv::FrameRate;

namespace {

constexpr const char* kDevice = "127.0.0.7";

// The host's executor, on a thread of its own as a container's. It spins in short slices until
// told to stop: a cancel() that came before spin() had begun would be lost, and the host with it.
class Host {
 public:
  explicit Host(const std::shared_ptr<rclcpp::Node>& node) : node_(node) {
    executor_.add_node(node_);
    thread_ = std::thread([this] {
      while (running_) {
        executor_.spin_once(10ms);
      }
    });
  }
  ~Host() {
    running_ = false;
    thread_.join();
    executor_.remove_node(node_);
  }

 private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

bool ready(const std::shared_future<bool>& future, std::chrono::milliseconds bound) {
  return future.wait_for(test_timing::scaled(bound)) == std::future_status::ready;
}

class SelfStarting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    ASSERT_TRUE(udp_peer::onlyLoopback()) << "run in a network namespace of its own";
    msop_port = udp_peer::freePort();
    difop_port = udp_peer::freePort();
  }

  rclcpp::NodeOptions options(std::vector<rclcpp::Parameter> extra = {}) const {
    std::vector<rclcpp::Parameter> parameters = {
        rclcpp::Parameter("device_ip", std::string(kDevice)),
        rclcpp::Parameter("msop_port", static_cast<int>(msop_port)),
        rclcpp::Parameter("difop_port", static_cast<int>(difop_port))};
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    return rclcpp::NodeOptions().parameter_overrides(parameters);
  }

  // Asks for a frame rate and returns the answer; false when none came.
  static bool answered(const std::shared_ptr<rclcpp::Node>& client_node, bool* result) {
    auto client = client_node->create_client<FrameRate>("set_frame_rate");
    if (!client->wait_for_service(test_timing::scaled(10s))) return false;
    auto request = std::make_shared<FrameRate::Request>();
    request->frame_rate = 0;
    auto future = client->async_send_request(request);
    if (rclcpp::spin_until_future_complete(client_node, future, test_timing::scaled(10s)) !=
        rclcpp::FutureReturnCode::SUCCESS) {
      return false;
    }
    *result = future.get()->result;
    return true;
  }

  uint16_t msop_port = 0;
  uint16_t difop_port = 0;
};

}  // namespace

TEST_F(SelfStarting, StartsOnItsOwnThreadWhileTheHostAnswersItsServices) {
  auto probe = std::make_shared<rclcpp::Node>("component_probe");
  std::atomic<int> clouds{0};
  std::atomic<uint32_t> points{0};
  auto subscription = probe->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        points = cloud->width * cloud->height;
        ++clouds;
      });

  // Made with no device sending: the constructor returns, the start waits on its own thread.
  SelfStartingDriver driver(options());
  Host host(driver.node());
  EXPECT_FALSE(ready(driver.started(), 500ms)) << "start-up ended without a data packet";

  // While start-up waits for the first data packet, the host's executor answers: not ready yet.
  bool result = true;
  ASSERT_TRUE(answered(probe, &result)) << "no answer while the start-up waits";
  EXPECT_FALSE(result);
  EXPECT_FALSE(ready(driver.started(), 0ms));

  ChildProcess device({TERVANE_KX_SIMULATOR, "--device-ip", kDevice, "--msop-port",
                       std::to_string(msop_port), "--difop-port", std::to_string(difop_port),
                       "--quiet"});
  ASSERT_TRUE(device.started());
  ASSERT_TRUE(ready(driver.started(), 20s));
  EXPECT_TRUE(driver.started().get());

  const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(20s);
  while (clouds < 2 && std::chrono::steady_clock::now() < deadline) {
    rclcpp::spin_some(probe);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(clouds.load(), 2);
  EXPECT_GT(points.load(), 100000u);
  // With the device's information in, the same service succeeds.
  ASSERT_TRUE(answered(probe, &result));
  EXPECT_TRUE(result);
}

TEST_F(SelfStarting, AFailedStartPrintsItsLinesAndLeavesTheNodeInert) {
  struct Case {
    const char* name;
    std::vector<rclcpp::Parameter> parameters;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a port out of range",
       {rclcpp::Parameter("msop_port", 70000)},
       {"Invalid value of parameter msop_port: 70000 (expected 0 to 65535)",
        "Cannot load all required ROS parameters..."}},
      // The device-information thread has started before the capture turns out unreadable.
      {"a capture that cannot be opened",
       {rclcpp::Parameter("pcap", std::string("/nonexistent/capture.pcap"))},
       {"Cannot to obtain lidar configuration..."}},
  };
  auto probe = std::make_shared<rclcpp::Node>("component_probe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto parameters = c.parameters;
    SelfStartingDriver driver(options(parameters));
    Host host(driver.node());
    ASSERT_TRUE(ready(driver.started(), 10s));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(driver.started().get());
    for (const std::string& line : c.lines) {
      EXPECT_NE(output.find(line), std::string::npos) << line << " missing from:\n" << output;
    }
    // Inert: every loop of the node ends, and the process goes on.
    EXPECT_FALSE(driver.node()->keepRunning());
    EXPECT_TRUE(rclcpp::ok());
  }
  // The failed starts took nothing with them: the next one starts.
  SelfStartingDriver driver(options());
  Host host(driver.node());
  ChildProcess device({TERVANE_KX_SIMULATOR, "--device-ip", kDevice, "--msop-port",
                       std::to_string(msop_port), "--difop-port", std::to_string(difop_port),
                       "--quiet"});
  ASSERT_TRUE(ready(driver.started(), 20s));
  EXPECT_TRUE(driver.started().get());
  bool result = false;
  ASSERT_TRUE(answered(probe, &result));
  EXPECT_TRUE(result);
}

TEST_F(SelfStarting, ReleasedWhileWaitingForTheDeviceItEndsItsStart) {
  std::shared_future<bool> started;
  const auto begin = std::chrono::steady_clock::now();
  {
    SelfStartingDriver driver(options());
    started = driver.started();
    Host host(driver.node());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ready(started, 0ms));
  }
  // Within one wait of the sources (their poll timeout), not never.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, test_timing::scaled(10s));
  ASSERT_TRUE(ready(started, 0ms));
  EXPECT_FALSE(started.get());
}
