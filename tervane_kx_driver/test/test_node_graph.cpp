// What the driver process offers to other ROS processes while it still waits
// for its first data packet. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_kx_driver/srv/angle_distortion_correction.hpp"
#include "tervane_kx_driver/srv/data_ip.hpp"
#include "tervane_kx_driver/srv/data_port.hpp"
#include "tervane_kx_driver/srv/destination_ip.hpp"
#include "tervane_kx_driver/srv/dev_port.hpp"
#include "tervane_kx_driver/srv/frame_rate.hpp"
#include "tervane_kx_driver/srv/invalid_data.hpp"
#include "tervane_kx_driver/srv/standby_mode.hpp"
#include "tervane_kx_driver/srv/time_service.hpp"

using namespace std::chrono_literals;
namespace srv = tervane_kx_driver::srv;

namespace {

class NodeGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override { probe = std::make_shared<rclcpp::Node>("graph_probe"); }

  template <typename ServiceT>
  bool offered(const std::string& name) {
    return probe->create_client<ServiceT>(name)->wait_for_service(20s);
  }

  template <typename MessageT>
  std::shared_ptr<rclcpp::Subscription<MessageT>> subscribe(const std::string& topic) {
    return probe->create_subscription<MessageT>(topic, 10, [](std::shared_ptr<MessageT>) {});
  }

  template <typename SubscriptionT>
  static bool published(const SubscriptionT& subscription, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (subscription->get_publisher_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  rclcpp::Node::SharedPtr probe;
};

}  // namespace

TEST_F(NodeGraph, ServicesAndTopicsAppearWhileTheFirstDataPacketIsAwaited) {
  struct Case {
    std::vector<std::string> parameters;
    std::string cloud_topic;
    bool packet_loss;
  };
  const Case cases[] = {
      {{}, "tervane_point_cloud", false},
      {{"packet_loss:=true", "topic_name:=points"}, "points", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud_topic);
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, c.parameters));
    ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port: 2369", 20s))
        << driver.output();

    EXPECT_TRUE(offered<srv::AngleDistortionCorrection>("set_angle_distortion_correction"));
    EXPECT_TRUE(offered<srv::DataIp>("set_data_ip"));
    EXPECT_TRUE(offered<srv::DataPort>("set_data_port"));
    EXPECT_TRUE(offered<srv::DestinationIp>("set_destination_ip"));
    EXPECT_TRUE(offered<srv::DevPort>("set_dev_port"));
    EXPECT_TRUE(offered<srv::FrameRate>("set_frame_rate"));
    EXPECT_TRUE(offered<srv::InvalidData>("set_invalid_data"));
    EXPECT_TRUE(offered<srv::StandbyMode>("set_standby_mode"));
    EXPECT_TRUE(offered<srv::TimeService>("set_time_service"));

    const auto cloud = subscribe<sensor_msgs::msg::PointCloud2>(c.cloud_topic);
    const auto fault = subscribe<std_msgs::msg::String>("tervane_fault_code");
    const auto loss = subscribe<std_msgs::msg::Int64>("packet_loss");
    EXPECT_TRUE(published(cloud, 20s));
    EXPECT_TRUE(published(fault, 20s));
    // The driver's other endpoints are known by now; a missing one stays
    // missing.
    EXPECT_EQ(published(loss, c.packet_loss ? 20s : 2s), c.packet_loss);

    // Still in start-up: the first data packet has not come.
    EXPECT_EQ(driver.output().find("Lidar echo mode"), std::string::npos);
    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
  }
}
