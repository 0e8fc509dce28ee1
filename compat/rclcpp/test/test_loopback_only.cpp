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

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using test_support::Process;

namespace {

// Per process, so runs from other build trees at the same time do not mix.
const std::string kDump = "/tmp/loopback_only_capture." + std::to_string(getpid()) + ".txt";
const std::string kDumpLog = "/tmp/loopback_only_capture." + std::to_string(getpid()) + ".err";

bool fileContains(const std::string& path, const std::string& what) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(what) != std::string::npos;
}

// tcpdump -nn -q prints "... IP 127.0.0.1.7411 > 127.0.0.1.7413: UDP, length 60".
struct Capture {
  size_t packets = 0;
  std::vector<std::string> outside;  // lines with an address outside loopback
};

bool isLoopback(std::string endpoint) {
  if (!endpoint.empty() && endpoint.back() == ':') endpoint.pop_back();
  endpoint = endpoint.substr(0, endpoint.rfind('.'));  // drop the port
  return endpoint.rfind("127.", 0) == 0 || endpoint == "::1";
}

Capture readCapture() {
  Capture c;
  std::ifstream in(kDump);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    for (size_t i = 0; i + 3 < w.size(); ++i) {
      if ((w[i] == "IP" || w[i] == "IP6") && w[i + 2] == ">") {
        ++c.packets;
        if (!isLoopback(w[i + 1]) || !isLoopback(w[i + 3])) c.outside.push_back(line);
        break;
      }
    }
  }
  return c;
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

  void startCapture() {
    capture_ = std::make_unique<Process>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("exec tcpdump -i any -nn -l -q 'udp or tcp' > ") + kDump + " 2> " + kDumpLog});
    for (int i = 0; i < 500 && !fileContains(kDumpLog, "listening on"); ++i) usleep(10000);
    ASSERT_TRUE(fileContains(kDumpLog, "listening on")) << "tcpdump did not start";
  }

  Capture stopCapture() {
    usleep(300000);  // let the last packets reach the dump
    capture_->signal(SIGINT);
    capture_->wait(std::chrono::seconds(10));
    const Capture c = readCapture();
    std::remove(kDump.c_str());
    std::remove(kDumpLog.c_str());
    return c;
  }

  std::unique_ptr<Process> capture_;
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
  const Capture c = stopCapture();
  EXPECT_GT(c.packets, 0u) << "the capture saw no discovery traffic at all";
  EXPECT_TRUE(c.outside.empty()) << c.outside.size() << " packets left loopback, first: "
                                 << (c.outside.empty() ? "" : c.outside[0]);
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
  const Capture c = stopCapture();
  EXPECT_FALSE(c.outside.empty()) << "no packet outside loopback among " << c.packets;
}

}  // namespace
