// With its default settings a participant sends nothing to any address outside 127.0.0.0/8,
// even where a non-loopback interface is up. Checked with a capture on all interfaces of this
// test's own network namespace, which also proves the capture would see a leak.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packet_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using test_support::Process;

namespace {

// The packets of a capture with an address outside loopback.
std::vector<std::string> outside(const std::vector<test_support::PacketCapture::Packet>& packets) {
  std::vector<std::string> lines;
  for (const auto& p : packets) {
    if (!test_support::isLoopback(p.from) || !test_support::isLoopback(p.to)) {
      lines.push_back(p.line);
    }
  }
  return lines;
}

class LoopbackOnly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A non-loopback interface a careless participant would use: a dummy device, or a veth
    // pair where the kernel has no dummy driver. It exists only in this test's namespace.
    ASSERT_EQ(std::system("(ip link add d0 type dummy 2>/dev/null ||"
                          " (ip link add d0 type veth peer name d1 && ip link set d1 up)) &&"
                          " ip addr add 10.99.0.1/24 dev d0 && ip link set d0 up"),
              0);
    ASSERT_EQ(std::system("ip -4 addr show dev d0 | grep -q 10.99.0.1"), 0);
  }

  void startCapture() { ASSERT_TRUE(capture_.start()) << "tcpdump did not start"; }
  std::vector<test_support::PacketCapture::Packet> stopCapture() { return capture_.stop(); }

  test_support::PacketCapture capture_;
};

TEST_F(LoopbackOnly, PublisherAndSubscriberSendNothingElsewhere) {
  startCapture();
  rclcpp::init(0, nullptr);
  {
    auto node = std::make_shared<rclcpp::Node>("loopback_listener");
    int clouds = 0;
    std::vector<std::string> texts;
    auto cloud_sub = node->create_subscription<PointCloud2>(
        "cloud", 10, [&](const PointCloud2& msg) { clouds += msg.width == 20000; });
    auto text_sub =
        node->create_subscription<String>("chatter", rclcpp::QoS(10).reliable(),
                                          [&](const String& msg) { texts.push_back(msg.data); });
    Process publisher({TRANSPORT_PEER, "publish", "20000", "3"});
    ASSERT_TRUE(test_support::spinUntil(node, [&] { return clouds == 3 && texts.size() == 3; }));
    publisher.signal(SIGTERM);
    EXPECT_EQ(publisher.wait(), 0);
  }
  rclcpp::shutdown();
  const auto packets = stopCapture();
  const auto leaks = outside(packets);
  EXPECT_GT(packets.size(), 0u) << "the capture saw no discovery traffic at all";
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " packets left loopback, first: "
                             << (leaks.empty() ? "" : leaks[0]);
}

TEST_F(LoopbackOnly, TheCaptureSeesWhatLeavesLoopback) {
  // Control: with the opt-out a participant uses Fast-DDS's defaults (multicast discovery,
  // every interface), and the same check must notice.
  startCapture();
  setenv("ROS_LOCALHOST_ONLY", "0", 1);
  Process listener({TRANSPORT_PEER, "listen"});
  unsetenv("ROS_LOCALHOST_ONLY");
  usleep(1500000);
  listener.signal(SIGTERM);
  EXPECT_EQ(listener.wait(), 0);
  const auto packets = stopCapture();
  EXPECT_FALSE(outside(packets).empty()) << "no packet outside loopback among " << packets.size();
}

}  // namespace
