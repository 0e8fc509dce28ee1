// The QoS of the clouds and the fault code as chosen at launch, and what each kind of
// subscriber gets from it: a reliable publisher serves reliable and best-effort subscribers, a
// best-effort one only best-effort subscribers, never a reliable one (RViz's default, and a node
// that subscribes with a plain depth). Runs in a network namespace of its own.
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

// A subscription on a topic, counting what arrives.
template <typename MessageT>
struct Counted {
  Counted(rclcpp::Node& node, const std::string& topic, bool reliable) {
    rclcpp::QoS qos(10);
    if (reliable) {
      qos.reliable();
    } else {
      qos.best_effort();
    }
    subscription = node.create_subscription<MessageT>(
        topic, qos, [this](std::shared_ptr<MessageT>) { ++received; });
  }
  typename rclcpp::Subscription<MessageT>::SharedPtr subscription;
  std::atomic<int> received{0};
};

}  // namespace

// Each subscriber kind on its own, as RViz and a recorder are separate processes: a reliable and
// a best-effort subscriber in one process make Fast-DDS on Humble repair the multi-MB clouds for
// the one and lose them for the other.
TEST_F(NodeQos, EachSubscriberKindGetsWhatThePublishersReliabilityAllows) {
  struct Case {
    const char* publisher;
    bool reliable_subscriber;
    bool served;
  };
  const Case cases[] = {
      {"reliable", true, true},
      {"reliable", false, true},
      {"best_effort", false, true},
      {"best_effort", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.publisher) + " publisher, " +
                 (c.reliable_subscriber ? "reliable" : "best-effort") + " subscriber");
    auto node = std::make_shared<rclcpp::Node>("qos_probe");
    Counted<sensor_msgs::msg::PointCloud2> clouds(*node, "tervane_point_cloud",
                                                  c.reliable_subscriber);
    Counted<std_msgs::msg::String> faults(*node, "tervane_fault_code", c.reliable_subscriber);
    ChildProcess driver(
        driverCommand(TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE,
                                            std::string("cloud_reliability:=") + c.publisher,
                                            std::string("fault_code_reliability:=") + c.publisher,
                                            "cloud_depth:=3", "fault_code_depth:=2"}));
    // A best-effort subscriber, which every publisher serves, shows that the driver publishes.
    Counted<std_msgs::msg::String> witness(*node, "tervane_fault_code", false);

    // The fault code comes once a second, the clouds ten times a second.
    const auto enough = [&] {
      return c.served ? clouds.received >= 5 && faults.received >= 2 : witness.received >= 3;
    };
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(30s);
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
      rclcpp::spin_some(node);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(enough()) << clouds.received << " clouds, " << faults.received << " fault codes, "
                          << witness.received << " to the witness\n"
                          << driver.output();
    // A reliable subscriber of a best-effort publisher is not matched at all, so it gets nothing.
    const std::size_t matched = c.served ? 1u : 0u;
    EXPECT_EQ(clouds.subscription->get_publisher_count(), matched);
    EXPECT_EQ(faults.subscription->get_publisher_count(), matched);
    EXPECT_EQ(witness.subscription->get_publisher_count(), 1u);
    if (!c.served) {
      EXPECT_EQ(clouds.received, 0);
      EXPECT_EQ(faults.received, 0);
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
