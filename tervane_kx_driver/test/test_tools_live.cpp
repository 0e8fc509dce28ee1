// Live configuration through the whole chain: the simulator plays the device at 192.168.1.200,
// the driver runs with its default parameters but for the data port (on one host it must differ
// from the device's command port 2368, which the simulator holds), and tervane_config calls the
// driver's services.
// The command must reach the device, and the device's next device-information packet (watched
// on the namespace's loopback) must report the new setting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tervane_driver/protocol.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sees every UDP datagram on the loopback (the namespace's own), whoever receives it.
class LoopbackWatch {
 public:
  LoopbackWatch() {
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Payload of the next datagram from `source` to UDP port `port` that starts with `head`.
  std::vector<uint8_t> next(const std::string& source, uint16_t port,
                            const std::vector<uint8_t>& head, std::chrono::milliseconds limit) {
    in_addr src{};
    inet_pton(AF_INET, source.c_str(), &src);
    const auto end = Clock::now() + limit;
    uint8_t buf[65536];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 28 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const iphdr* ip = reinterpret_cast<const iphdr*>(buf);
      if (ip->protocol != IPPROTO_UDP || ip->saddr != src.s_addr) continue;
      const size_t ihl = ip->ihl * 4u;
      const udphdr* udp = reinterpret_cast<const udphdr*>(buf + ihl);
      if (ntohs(udp->dest) != port) continue;
      const uint8_t* payload = buf + ihl + 8;
      const size_t size = static_cast<size_t>(n) - ihl - 8;
      if (size < head.size() || std::memcmp(payload, head.data(), head.size()) != 0) continue;
      return std::vector<uint8_t>(payload, payload + size);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

const std::vector<uint8_t> kDeviceInfoHead(tervane_driver::protocol::kDeviceInfoHeader.begin(),
                                           tervane_driver::protocol::kDeviceInfoHeader.end());

bool waitForCloud(std::chrono::seconds limit) {
  auto node = std::make_shared<rclcpp::Node>("config_check");
  std::atomic<int> frames{0};
  auto sub = node->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](sensor_msgs::msg::PointCloud2::SharedPtr) { ++frames; });
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && frames == 0) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(5ms);
  }
  return frames > 0;
}

}  // namespace

TEST(LiveConfiguration, DataPortChangeReachesTheDevice) {
  const char* argv[] = {"test_tools_live"};
  rclcpp::init(1, argv);
  LoopbackWatch watch;
  ASSERT_TRUE(watch.ok()) << "a packet socket needs the namespace's own loopback";

  ChildProcess device({TERVANE_KX_SIMULATOR, "--device-ip", "192.168.1.200", "--msop-port", "2380",
                       "--duration", "60", "--quiet"});
  ASSERT_TRUE(device.waitForOutput("commands on 192.168.1.200:2368", 5s)) << device.output();
  ChildProcess driver({TERVANE_DRIVER_NODE, "--ros-args", "-p", "msop_port:=2380"});
  // A published cloud means the driver holds a device-information packet: services may run.
  ASSERT_TRUE(waitForCloud(20s)) << driver.output();

  const auto before = watch.next("192.168.1.200", 2369, kDeviceInfoHead, 2500ms);
  ASSERT_EQ(before.size(), 1206u);
  EXPECT_EQ(before[24] * 256 + before[25], 2380);

  ChildProcess set({TERVANE_CONFIG, "set_data_port", "2370"});
  ASSERT_EQ(set.waitForExit(30s), 0) << set.output() << driver.output();
  EXPECT_NE(set.output().find("set_data_port: result = true"), std::string::npos);
  ASSERT_TRUE(device.waitForOutput("data port 2380 -> 2370", 5s)) << device.output();
  EXPECT_TRUE(driver.waitForOutput("Set successfully! Current lidar MSOP port:2370", 5s))
      << driver.output();

  const auto after = watch.next("192.168.1.200", 2369, kDeviceInfoHead, 2500ms);
  ASSERT_EQ(after.size(), 1206u);
  EXPECT_EQ(after[24], 0x09);
  EXPECT_EQ(after[25], 0x42);
  // Everything else the device reports is unchanged.
  for (size_t i = 0; i < after.size(); ++i) {
    if (i == 24 || i == 25) continue;
    EXPECT_EQ(after[i], before[i]) << "byte " << i;
  }

  // That packet made the driver's stored device information fresh again: services work.
  std::this_thread::sleep_for(300ms);
  ChildProcess rate({TERVANE_CONFIG, "set_frame_rate", "50"});
  EXPECT_EQ(rate.waitForExit(30s), 0) << rate.output() << driver.output();
  EXPECT_TRUE(device.waitForOutput("frame rate standard -> half", 5s)) << device.output();
  const auto half = watch.next("192.168.1.200", 2369, kDeviceInfoHead, 2500ms);
  ASSERT_EQ(half.size(), 1206u);
  EXPECT_EQ(half[100], 1);
  EXPECT_EQ(half[24] * 256 + half[25], 2370);

  // A value the driver refuses never reaches the device.
  ChildProcess refused({TERVANE_CONFIG, "set_data_port", "1024"});
  EXPECT_EQ(refused.waitForExit(30s), 1) << refused.output();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(device.count("command from"), 2u) << device.output();

  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0);
  device.signal(SIGINT);
  EXPECT_EQ(device.waitForExit(10s), 0);
  rclcpp::shutdown();
}
