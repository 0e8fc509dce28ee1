// Interop with an independent DDS implementation: a Cyclone DDS program that knows only ROS 2's
// wire conventions reads our clouds by the type name sensor_msgs::msg::dds_::PointCloud2_ and
// sends us std_msgs::msg::dds_::String_ samples.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "compat_test_interfaces/srv/add_two_ints.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;

class CycloneInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rclcpp::init(0, nullptr);
    setenv("CYCLONEDDS_URI", "file://" CYCLONE_CONFIG, 1);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

TEST_F(CycloneInterop, CloudsOutStringsIn) {
  constexpr uint32_t kPoints = 100000;  // 3.2 MB per cloud, fragmented on the wire
  constexpr int kClouds = 5;
  auto node = std::make_shared<rclcpp::Node>("interop");
  auto pub = node->create_publisher<PointCloud2>("interop_cloud", 10);
  std::vector<std::string> texts;
  auto sub = node->create_subscription<String>(
      "interop_text", 10, [&](const String& msg) { texts.push_back(msg.data); });

  test_support::Process cyclone({CYCLONE_PEER, std::to_string(kPoints), std::to_string(kClouds)});
  ASSERT_TRUE(test_support::spinUntil(node, [&] { return pub->get_subscription_count() > 0; }));
  // Cyclone may learn of our writer a while after we matched its reader, and its volatile
  // reader skips what came before: publish until it answers, which it does after kClouds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t i = 0; texts.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
    pub->publish(test_support::makeCloud(kPoints, i % 100));
    test_support::spinUntil(
        node, [&] { return !texts.empty(); }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cyclone.wait(std::chrono::seconds(60)), 0) << "the Cyclone peer found a cloud wrong";
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("hello from cyclone ", 0), 0u) << texts[0];
}

// rmw_cyclonedds puts its own header (client GUID, sequence number) in front of a request's
// fields. Read as our layout, the header would become the fields: the request is refused instead,
// with a warning, and gets no answer.
TEST_F(CycloneInterop, RequestWithAnotherHeaderIsRefused) {
  using compat_test_interfaces::srv::AddTwoInts;
  auto node = std::make_shared<rclcpp::Node>("adder");
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto service = node->create_service<AddTwoInts>(
      "add_two_ints", [&](const std::shared_ptr<AddTwoInts::Request> request,
                          std::shared_ptr<AddTwoInts::Response> response) {
        calls.emplace_back(request->a, request->b);
        response->sum = request->a + request->b;
      });
  testing::internal::CaptureStderr();
  test_support::Process cyclone({CYCLONE_PEER, "call", "add_two_ints", "2", "3"});
  int status = -1;
  test_support::spinUntil(
      node, [&] { return (status = cyclone.wait(std::chrono::milliseconds(0))) >= 0; },
      std::chrono::seconds(40));
  test_support::spinUntil(
      node, [] { return false; }, std::chrono::milliseconds(300));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << "the Cyclone client found no server";
  EXPECT_TRUE(calls.empty()) << "called with a=" << calls[0].first << " b=" << calls[0].second;
  EXPECT_NE(
      err.find("ignored a compat_test_interfaces::srv::dds_::AddTwoInts_Request_ of 36 bytes: "
               "16 bytes more than the type holds"),
      std::string::npos)
      << err;
}

TEST_F(CycloneInterop, NodeGraphOnRosDiscoveryInfo) {
  // What `ros2 node list` and `ros2 node info` read: the node, and as its readers a
  // subscription, a service's request reader and a client's reply reader; as its writers a
  // publisher, the service's reply writer and the client's request writer. Every node also has,
  // unless its options turn them off, the six parameter services (a reader and a writer each)
  // and the /rosout and /parameter_events writers, and always the time source's
  // /parameter_events reader.
  struct Case {
    const char* name;
    bool builtins;
    const char* readers;
    const char* writers;
  };
  const Case cases[] = {{"graph_node", true, "10", "11"}, {"bare_node", false, "4", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rclcpp::NodeOptions options;
    options.start_parameter_services(c.builtins)
        .start_parameter_event_publisher(c.builtins)
        .enable_rosout(c.builtins);
    auto node = std::make_shared<rclcpp::Node>(c.name, "/kx", options);
    auto pub = node->create_publisher<String>("out", 10);
    auto sub = node->create_subscription<String>("in", 10, [](const String&) {});
    auto service = node->create_service<compat_test_interfaces::srv::AddTwoInts>(
        "add", [](const std::shared_ptr<compat_test_interfaces::srv::AddTwoInts::Request>,
                  std::shared_ptr<compat_test_interfaces::srv::AddTwoInts::Response>) {});
    auto client = node->create_client<compat_test_interfaces::srv::AddTwoInts>("add");
    test_support::Process cyclone({CYCLONE_PEER, "graph", "/kx", c.name, c.readers, c.writers});
    EXPECT_EQ(cyclone.wait(std::chrono::seconds(40)), 0);
  }
}
