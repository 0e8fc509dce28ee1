// The driver's parameters and log lines as other ROS processes (ros2 param, rqt) see them: the
// node's parameter services and /rosout, while it replays the sample capture. Runs in a network
// namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <rcl_interfaces/msg/log.hpp>
#include <rcl_interfaces/srv/describe_parameters.hpp>
#include <rcl_interfaces/srv/get_parameters.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

using namespace std::chrono_literals;
using rcl_interfaces::msg::ParameterType;

namespace {

// The launch parameters with their types, as the driver declares them.
const std::map<std::string, uint8_t> kLaunchParameters = {
    {"pcap", ParameterType::PARAMETER_STRING},
    {"packet_rate", ParameterType::PARAMETER_DOUBLE},
    {"frame_id", ParameterType::PARAMETER_STRING},
    {"device_ip", ParameterType::PARAMETER_STRING},
    {"add_multicast", ParameterType::PARAMETER_BOOL},
    {"group_ip", ParameterType::PARAMETER_STRING},
    {"msop_port", ParameterType::PARAMETER_INTEGER},
    {"difop_port", ParameterType::PARAMETER_INTEGER},
    {"time_synchronization", ParameterType::PARAMETER_BOOL},
    {"min_range", ParameterType::PARAMETER_DOUBLE},
    {"max_range", ParameterType::PARAMETER_DOUBLE},
    {"scan_start_angle", ParameterType::PARAMETER_INTEGER},
    {"scan_end_angle", ParameterType::PARAMETER_INTEGER},
    {"topic_name", ParameterType::PARAMETER_STRING},
    {"packet_loss", ParameterType::PARAMETER_BOOL},
    {"output_time_source", ParameterType::PARAMETER_BOOL},
    {"read_once", ParameterType::PARAMETER_BOOL},
    {"read_fast", ParameterType::PARAMETER_BOOL},
    {"repeat_delay", ParameterType::PARAMETER_DOUBLE},
    {"publish_packets", ParameterType::PARAMETER_BOOL},
    {"packets_topic", ParameterType::PARAMETER_STRING},
    {"difop_packets_topic", ParameterType::PARAMETER_STRING},
};

class NodeParameters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    driver = std::make_unique<ChildProcess>(driverCommand(
        TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE, "read_fast:=true"}));
    // The services answer once the node spins, after the first data packet.
    ASSERT_TRUE(driver->waitForOutput("Lidar echo mode", 20s)) << driver->output();
    probe = std::make_shared<rclcpp::Node>("parameter_probe");
  }

  void TearDown() override {
    driver->signal(SIGINT);
    EXPECT_EQ(driver->waitForExit(10s), 0) << driver->output();
  }

  template <typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(
      const std::string& service, std::shared_ptr<typename ServiceT::Request> request) {
    auto client = probe->create_client<ServiceT>("/tervane_node/" + service);
    if (!client->wait_for_service(20s)) {
      return nullptr;
    }
    auto future = client->async_send_request(request);
    if (rclcpp::spin_until_future_complete(probe, future, 20s) !=
        rclcpp::FutureReturnCode::SUCCESS) {
      return nullptr;
    }
    return future.get();
  }

  std::unique_ptr<ChildProcess> driver;
  rclcpp::Node::SharedPtr probe;
};

}  // namespace

TEST_F(NodeParameters, ListedAsByAHumbleBuildAndEachReadOnly) {
  auto list = call<rcl_interfaces::srv::ListParameters>(
      "list_parameters", std::make_shared<rcl_interfaces::srv::ListParameters::Request>());
  ASSERT_TRUE(list) << driver->output();
  std::vector<std::string> expected;
  for (const auto& entry : kLaunchParameters) {
    expected.push_back(entry.first);
  }
  for (const char* policy : {"depth", "durability", "history", "reliability"}) {
    expected.push_back(std::string("qos_overrides./parameter_events.publisher.") + policy);
  }
  expected.push_back("use_sim_time");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed = list->result.names;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  auto describe = std::make_shared<rcl_interfaces::srv::DescribeParameters::Request>();
  for (const auto& entry : kLaunchParameters) {
    describe->names.push_back(entry.first);
  }
  auto described = call<rcl_interfaces::srv::DescribeParameters>("describe_parameters", describe);
  ASSERT_TRUE(described);
  ASSERT_EQ(described->descriptors.size(), kLaunchParameters.size());
  for (const auto& descriptor : described->descriptors) {
    SCOPED_TRACE(descriptor.name);
    EXPECT_EQ(descriptor.type, kLaunchParameters.at(descriptor.name));
    EXPECT_TRUE(descriptor.read_only);
    EXPECT_FALSE(descriptor.description.empty());
  }
}

TEST_F(NodeParameters, SettingAStartUpParameterIsRefusedWithTheReason) {
  auto set = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
  set->parameters.push_back(rclcpp::Parameter("device_ip", "10.0.0.1").to_parameter_msg());
  set->parameters.push_back(rclcpp::Parameter("msop_port", 2370).to_parameter_msg());
  auto result = call<rcl_interfaces::srv::SetParameters>("set_parameters", set);
  ASSERT_TRUE(result) << driver->output();
  ASSERT_EQ(result->results.size(), 2u);
  EXPECT_FALSE(result->results[0].successful);
  EXPECT_EQ(result->results[0].reason,
            "parameter 'device_ip' cannot be set because it is read-only");
  EXPECT_FALSE(result->results[1].successful);
  EXPECT_EQ(result->results[1].reason,
            "parameter 'msop_port' cannot be set because it is read-only");

  auto get = std::make_shared<rcl_interfaces::srv::GetParameters::Request>();
  get->names = {"device_ip", "msop_port", "pcap"};
  auto values = call<rcl_interfaces::srv::GetParameters>("get_parameters", get);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->values.size(), 3u);
  EXPECT_EQ(values->values[0].string_value, "192.168.1.200");
  EXPECT_EQ(values->values[1].integer_value, 2368);
  EXPECT_EQ(values->values[2].string_value, TERVANE_SAMPLE_CAPTURE);
}

TEST_F(NodeParameters, TheNodesWarningsReachRosout) {
  std::mutex mutex;
  std::vector<rcl_interfaces::msg::Log> lines;
  // Transient local, as the driver's publisher: the start-up lines are kept for late readers.
  auto rosout = probe->create_subscription<rcl_interfaces::msg::Log>(
      "/rosout", rclcpp::QoS(1000).reliable().transient_local(),
      [&](const rcl_interfaces::msg::Log& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
      });
  const std::string opening = std::string("Opening PCAP file ") + TERVANE_SAMPLE_CAPTURE;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& line : lines) {
      if (line.msg == opening) {
        return true;
      }
    }
    return false;
  };
  while (!seen() && std::chrono::steady_clock::now() < deadline) {
    rclcpp::spin_some(probe);
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  const rcl_interfaces::msg::Log* line = nullptr;
  for (const auto& l : lines) {
    if (l.msg == opening) {
      line = &l;
      break;
    }
  }
  ASSERT_NE(line, nullptr) << lines.size() << " lines; " << driver->output();
  EXPECT_EQ(line->name, "tervane_node");
  EXPECT_EQ(line->level, rcl_interfaces::msg::Log::WARN);
}
