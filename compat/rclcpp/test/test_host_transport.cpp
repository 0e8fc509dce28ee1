// Which peers our participant shares memory with, what reaches the others, and how soon a peer
// that starts later finds us. Runs in a namespace of its own where lo carries multicast (as on a
// host that runs ROS 2 nodes in their localhost mode) and a dummy interface stands for the
// host's network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "packet_capture.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "test_support.hpp"

using sensor_msgs::msg::PointCloud2;
using std_msgs::msg::String;
using test_support::Process;
using test_support::spinUntil;
using namespace std::chrono_literals;

namespace {

class HostTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(std::system("(ip link add d0 type dummy 2>/dev/null ||"
                          " (ip link add d0 type veth peer name d1 && ip link set d1 up)) &&"
                          " ip addr add 10.99.0.1/24 dev d0 && ip link set d0 multicast on &&"
                          " ip link set d0 up"),
              0);
    rclcpp::init(0, nullptr);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    char tmpl[] = "/tmp/host_transport_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static bool waitForFile(const std::string& path, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (access(path.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(10000);
    }
    return true;
  }

  std::string dir_;
};

// The Fast-DDS shared-memory port files a process has mapped, as device and inode.
std::set<std::pair<unsigned long, unsigned long>> mappedPorts(pid_t pid) {
  std::set<std::pair<unsigned long, unsigned long>> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/fastrtps_port") == std::string::npos) continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %lu", &major, &minor, &inode) == 3) {
      out.emplace(makedev(major, minor), inode);
    }
  }
  return out;
}

// Bytes sent through lo so far: UDP on loopback, never shared memory.
long loopbackBytesSent() {
  std::ifstream bytes("/sys/class/net/lo/statistics/tx_bytes");
  long n = -1;
  bytes >> n;
  return n;
}

// A node on Fast-DDS of its own (as a ROS 2 Humble node is, on a Fast-DDS whose shared memory
// ours cannot share) gets our data over UDP: neither process maps a port file of the other.
// On loopback only, nothing we send goes to an address outside loopback although the peer
// announces the dummy interface's address.
TEST_F(HostTransport, AFastDdsNodeOfItsOwnGetsUdpAndNoSharedMemory) {
  const struct {
    const char* mode;
    std::vector<std::string> flags;
  } modes[] = {{"default", {}}, {"localhost", {"--localhost"}}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    test_support::PacketCapture capture;
    ASSERT_TRUE(capture.start()) << "tcpdump did not start";
    const std::string marker = dir_ + "/counted_" + m.mode;
    Process ours({TRANSPORT_PEER, "stream"});
    std::vector<std::string> args{FASTDDS_PEER};
    args.insert(args.end(), m.flags.begin(), m.flags.end());
    args.insert(args.end(), {"count", "chatter", "20", marker});
    Process theirs(args);
    ASSERT_TRUE(waitForFile(marker, 30s)) << "the Fast-DDS node received no 20 strings";
    const auto our_ports = mappedPorts(ours.pid());
    const auto their_ports = mappedPorts(theirs.pid());
    EXPECT_FALSE(our_ports.empty()) << "we listen on no shared-memory port";
    EXPECT_FALSE(their_ports.empty()) << "the Fast-DDS node listens on no shared-memory port";
    for (const auto& port : our_ports) EXPECT_EQ(their_ports.count(port), 0u) << port.second;
    theirs.signal(SIGTERM);
    ours.signal(SIGTERM);
    EXPECT_EQ(theirs.wait(), 0);
    EXPECT_EQ(ours.wait(), 0);
    std::vector<std::string> leaks;
    for (const auto& p : capture.stop()) {
      // Our sockets are bound to 127.0.0.1; the peer's own traffic comes from elsewhere too.
      if (test_support::isLoopback(p.from) && !test_support::isLoopback(p.to) &&
          !test_support::isMulticast(p.to)) {
        leaks.push_back(p.line);
      }
    }
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " packets left loopback, first: "
                               << (leaks.empty() ? "" : leaks[0]);
  }
}

// Between processes of this runtime clouds go through shared memory: while 5.3 MB clouds go back
// and forth, loopback carries little more than discovery.
TEST_F(HostTransport, OurProcessesMoveCloudsThroughSharedMemory) {
  constexpr uint32_t kPoints = 166000;
  constexpr int kClouds = 4;
  auto node = std::make_shared<rclcpp::Node>("cloud_source");
  auto pub = node->create_publisher<PointCloud2>("in_cloud", 10);
  int echoed = 0;
  auto sub = node->create_subscription<PointCloud2>(
      "out_cloud", 10, [&](const PointCloud2& msg) { echoed += msg.width == kPoints; });
  Process echo({TRANSPORT_PEER, "echo"});
  ASSERT_TRUE(spinUntil(
      node, [&] { return pub->get_subscription_count() == 1 && sub->get_publisher_count() == 1; }));
  spinUntil(
      node, [] { return false; }, 300ms);  // discovery settles
  const long before = loopbackBytesSent();
  for (int i = 0; i < kClouds; ++i) {
    pub->publish(test_support::makeCloud(kPoints, i));
    ASSERT_TRUE(spinUntil(node, [&] { return echoed == i + 1; })) << "cloud " << i;
  }
  const long sent = loopbackBytesSent() - before;
  EXPECT_LT(sent, 1000000) << sent << " bytes through lo for " << 2 * kClouds << " clouds of "
                           << 32 * kPoints << " bytes";
  echo.signal(SIGTERM);
  EXPECT_EQ(echo.wait(), 0);
}

// A peer that starts after us finds our node within half a second: its own announcements
// reach us on lo at once, and we answer it at once. What `ros2 node list` needs is the node
// graph, so the peers wait for that; another process of ours waits for our publisher.
TEST_F(HostTransport, APeerThatStartsLaterFindsUsWithinHalfASecond) {
  auto node = std::make_shared<rclcpp::Node>("early_node");
  auto pub = node->create_publisher<String>("chatter", 10);
  const std::string bound = std::to_string(test_support::scaledBound(500ms).count());
  spinUntil(
      node, [] { return false; }, 1500ms);  // past our own first announcements
  const struct {
    const char* peer;
    std::vector<std::string> args;
    const char* cyclone_config;
  } peers[] = {
      {"Fast-DDS node, default mode", {FASTDDS_PEER, "graph", bound}, nullptr},
      {"Fast-DDS node, localhost mode", {FASTDDS_PEER, "--localhost", "graph", bound}, nullptr},
      {"Cyclone DDS, rmw_cyclonedds's localhost mode",
       // The publisher, and what every node has: the six parameter services (a reader and a
       // writer each), the /rosout and /parameter_events writers, the time source's reader.
       {CYCLONE_PEER, "graph", "/", "early_node", "7", "9", bound},
       CYCLONE_LOCALHOST_CONFIG},
      {"another process of ours", {TRANSPORT_PEER, "find", bound}, nullptr},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.peer);
    if (p.cyclone_config) setenv("CYCLONEDDS_URI", p.cyclone_config, 1);
    Process peer(p.args);
    unsetenv("CYCLONEDDS_URI");
    int status = -1;
    spinUntil(
        node, [&] { return (status = peer.wait(0ms)) >= 0; }, 20s);
    EXPECT_EQ(status, 0) << p.peer << " did not find us within " << bound << " ms";
  }
}

}  // namespace
