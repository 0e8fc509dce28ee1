// The QoS of the clouds and the fault code as chosen at launch, and what each kind of
// subscriber gets from it: a reliable publisher serves reliable and best-effort subscribers, a
// best-effort one only best-effort subscribers (RViz's default), never a reliable one (rosbag
// and `ros2 topic echo` ask for reliable by default). Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "node_test_peer.hpp"
#include "test_timing.hpp"

using namespace std::chrono_literals;

namespace {

class NodeQos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

// One subscription of each reliability on a topic, counting what arrives.
template <typename MessageT>
struct SubscriberPair {
  SubscriberPair(rclcpp::Node& node, const std::string& topic) {
    reliable = node.create_subscription<MessageT>(
        topic, rclcpp::QoS(10).reliable(), [this](std::shared_ptr<MessageT>) { ++from_reliable; });
    best_effort = node.create_subscription<MessageT>(
        topic, rclcpp::QoS(10).best_effort(),
        [this](std::shared_ptr<MessageT>) { ++from_best_effort; });
  }
  typename rclcpp::Subscription<MessageT>::SharedPtr reliable;
  typename rclcpp::Subscription<MessageT>::SharedPtr best_effort;
  std::atomic<int> from_reliable{0};
  std::atomic<int> from_best_effort{0};
};

}  // namespace

TEST_F(NodeQos, EachSubscriberKindGetsWhatThePublishersReliabilityAllows) {
  struct Case {
    const char* reliability;
    bool reliable_subscriber_served;
  };
  const Case cases[] = {{"reliable", true}, {"best_effort", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reliability);
    auto node = std::make_shared<rclcpp::Node>("qos_probe");
    SubscriberPair<sensor_msgs::msg::PointCloud2> clouds(*node, "tervane_point_cloud");
    SubscriberPair<std_msgs::msg::String> faults(*node, "tervane_fault_code");
    ChildProcess driver(
        driverCommand(TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE,
                                            std::string("cloud_reliability:=") + c.reliability,
                                            std::string("fault_code_reliability:=") + c.reliability,
                                            "cloud_depth:=3", "fault_code_depth:=2"}));

    // The fault code comes once a second, the clouds ten times a second.
    const auto enough = [&] {
      return clouds.from_best_effort >= 5 && faults.from_best_effort >= 2 &&
             (!c.reliable_subscriber_served ||
              (clouds.from_reliable >= 5 && faults.from_reliable >= 2));
    };
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(30s);
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      rclcpp::spin_some(node);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(enough()) << clouds.from_reliable << " " << clouds.from_best_effort << " "
                          << faults.from_reliable << " " << faults.from_best_effort << "\n"
                          << driver.output();
    // Both publishers are there for the best-effort subscribers; a reliable subscriber of a
    // best-effort publisher is not matched at all, so it gets nothing.
    EXPECT_EQ(clouds.best_effort->get_publisher_count(), 1u);
    EXPECT_EQ(faults.best_effort->get_publisher_count(), 1u);
    const std::size_t matched = c.reliable_subscriber_served ? 1u : 0u;
    EXPECT_EQ(clouds.reliable->get_publisher_count(), matched);
    EXPECT_EQ(faults.reliable->get_publisher_count(), matched);
    if (!c.reliable_subscriber_served) {
      EXPECT_EQ(clouds.from_reliable, 0);
      EXPECT_EQ(faults.from_reliable, 0);
    }
    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
  }
}

// The publishers are made with the launch values; the defaults are those the driver always had.
TEST_F(NodeQos, PublishersTakeTheLaunchValues) {
  struct Case {
    std::vector<rclcpp::Parameter> parameters;
    rclcpp::ReliabilityPolicy cloud_reliability;
    std::size_t cloud_depth;
    rclcpp::ReliabilityPolicy fault_code_reliability;
    std::size_t fault_code_depth;
  };
  const Case cases[] = {
      {{}, rclcpp::ReliabilityPolicy::Reliable, 10, rclcpp::ReliabilityPolicy::Reliable, 1},
      {{rclcpp::Parameter("cloud_reliability", "best_effort"), rclcpp::Parameter("cloud_depth", 1)},
       rclcpp::ReliabilityPolicy::BestEffort,
       1,
       rclcpp::ReliabilityPolicy::Reliable,
       1},
      {{rclcpp::Parameter("fault_code_reliability", "best_effort"),
        rclcpp::Parameter("fault_code_depth", 1000), rclcpp::Parameter("cloud_depth", 25)},
       rclcpp::ReliabilityPolicy::Reliable,
       25,
       rclcpp::ReliabilityPolicy::BestEffort,
       1000},
  };
  for (const Case& c : cases) {
    std::vector<rclcpp::Parameter> parameters = c.parameters;
    // A capture as the source: no socket is needed to make the publishers.
    parameters.emplace_back("pcap", std::string(TERVANE_SAMPLE_CAPTURE));
    auto node = std::make_shared<tervane_driver::tervaneDriver>(
        rclcpp::NodeOptions().parameter_overrides(parameters));
    ASSERT_TRUE(node->loadParameters());
    ASSERT_TRUE(node->createRosIO());
    const auto peer = tervane_driver::internals(node);
    const rclcpp::QoS cloud = peer.pointcloud_pub->get_actual_qos();
    const rclcpp::QoS fault = peer.fault_code_pub->get_actual_qos();
    EXPECT_EQ(cloud.reliability(), c.cloud_reliability);
    EXPECT_EQ(cloud.depth(), c.cloud_depth);
    EXPECT_EQ(fault.reliability(), c.fault_code_reliability);
    EXPECT_EQ(fault.depth(), c.fault_code_depth);
  }
}
