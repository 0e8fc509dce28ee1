// The raw packets on topics, as rosbag records and replays them: one driver replays the sample
// capture and publishes its packets, a second one, in another namespace, takes its packets from
// those topics, and this test, a third process, compares their clouds. Runs in a network
// namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"
#include "test_timing.hpp"

using namespace std::chrono_literals;
using sensor_msgs::msg::PointCloud2;
using tervane_kx_driver::msg::TervaneKxPacket;
using Clock = std::chrono::steady_clock;

namespace {

// The driver's command line in the namespace `ns`.
std::vector<std::string> driverIn(const std::string& ns, const std::vector<std::string>& params) {
  std::vector<std::string> args = driverCommand(TERVANE_DRIVER_NODE, params);
  args.push_back("-r");
  args.push_back("__ns:=" + ns);
  return args;
}

int64_t stampOf(const PointCloud2& cloud) {
  return int64_t{cloud.header.stamp.sec} * 1000000000 + cloud.header.stamp.nanosec;
}

// What a subscriber in this process has received on one topic.
template <typename MessageT>
class Received {
 public:
  Received(rclcpp::Node& node, const std::string& topic)
      : subscription(node.create_subscription<MessageT>(topic, rclcpp::QoS(100).reliable(),
                                                        [this](const MessageT& message) {
                                                          std::lock_guard<std::mutex> lock(mutex);
                                                          messages.push_back(message);
                                                          last = Clock::now();
                                                        })) {}

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  // True once nothing has arrived for `quiet`, after at least one message.
  bool settled(std::chrono::milliseconds quiet) {
    std::lock_guard<std::mutex> lock(mutex);
    return !messages.empty() && Clock::now() - last >= quiet;
  }
  std::vector<MessageT> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(messages);
  }

  typename rclcpp::Subscription<MessageT>::SharedPtr subscription;

 private:
  std::mutex mutex;
  std::vector<MessageT> messages;
  Clock::time_point last;
};

template <typename Done>
void spinUntil(const rclcpp::Node::SharedPtr& node, std::chrono::milliseconds bound, Done done) {
  const auto deadline = Clock::now() + test_timing::scaled(bound);
  while (!done() && Clock::now() < deadline) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(2ms);
  }
}

class NodePackets : public ::testing::Test {
 protected:
  void SetUp() override {
    rclcpp::init(0, nullptr);
    probe = std::make_shared<rclcpp::Node>("packets_probe");
  }
  void TearDown() override {
    probe.reset();
    rclcpp::shutdown();
  }

  rclcpp::Node::SharedPtr probe;
};

}  // namespace

TEST_F(NodePackets, CloudsFromTheTopicsAreTheCloudsOfTheDriverThatPublishedThem) {
  Received<PointCloud2> original(*probe, "/a/tervane_point_cloud");
  Received<PointCloud2> replayed(*probe, "/b/tervane_point_cloud");
  // The replaying driver was asked to publish its packets too: it must not.
  Received<TervaneKxPacket> republished(*probe, "/b/tervane_packets");
  Received<std_msgs::msg::Int64> replay_losses(*probe, "/b/packet_loss");

  // The device's time in the stamps: the clouds of both drivers carry the same one.
  ChildProcess replay(driverIn(
      "/b", {"packets_topic:=/a/tervane_packets", "difop_packets_topic:=/a/tervane_difop_packets",
             "time_synchronization:=true", "publish_packets:=true"}));
  ASSERT_TRUE(replay.waitForOutput("Opening UDP socket difop port", 20s)) << replay.output();
  ChildProcess source(
      driverIn("/a", {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE, "read_once:=true",
                      "time_synchronization:=true", "publish_packets:=true"}));

  // The capture lasts three seconds at the device's rate; then both drivers fall silent.
  spinUntil(probe, 60s, [&] { return original.settled(1500ms) && replayed.settled(1500ms); });
  EXPECT_EQ(republished.subscription->get_publisher_count(), 0u);
  source.signal(SIGINT);
  replay.signal(SIGINT);
  EXPECT_EQ(source.waitForExit(10s), 0) << source.output();
  EXPECT_EQ(replay.waitForExit(10s), 0) << replay.output();
  EXPECT_NE(replay.output().find("publish_packets is ignored: the packets come from "
                                 "/a/tervane_packets"),
            std::string::npos)
      << replay.output();
  EXPECT_EQ(republished.size(), 0u);

  std::map<int64_t, PointCloud2> by_stamp;
  for (PointCloud2& cloud : original.take()) {
    by_stamp.emplace(stampOf(cloud), std::move(cloud));
  }
  const std::vector<PointCloud2> clouds = replayed.take();
  ASSERT_GT(clouds.size(), 1u) << replay.output();
  // A driver that falls behind the packet topics (a heavily loaded host) drops packets and says
  // so; a cloud that differs from its original in size (packets missing, or a lost marker that
  // joined two frames) is accepted only then, never silently.
  const bool losses_reported =
      replay.output().find("dropped: the driver fell behind the topic") != std::string::npos ||
      source.output().find("not published on /a/tervane_packets") != std::string::npos ||
      replay_losses.size() > 0;
  // The first cloud of the replay may be a frame whose beginning went out before the two
  // drivers had found each other; every later one is whole, and the same.
  std::size_t compared = 0;
  std::size_t changed_by_reported_losses = 0;
  for (std::size_t i = 1; i < clouds.size(); ++i) {
    const PointCloud2& cloud = clouds[i];
    const auto match = by_stamp.find(stampOf(cloud));
    if (match == by_stamp.end()) {
      continue;  // not received from the first driver (a full subscriber queue)
    }
    SCOPED_TRACE(stampOf(cloud));
    const PointCloud2& expected = match->second;
    if (losses_reported && cloud.width != expected.width) {
      ++changed_by_reported_losses;
      continue;
    }
    EXPECT_EQ(cloud.header.frame_id, expected.header.frame_id);
    EXPECT_EQ(cloud.width, expected.width);
    EXPECT_EQ(cloud.height, expected.height);
    EXPECT_EQ(cloud.fields, expected.fields);
    EXPECT_EQ(cloud.point_step, expected.point_step);
    EXPECT_EQ(cloud.row_step, expected.row_step);
    EXPECT_EQ(cloud.is_dense, expected.is_dense);
    EXPECT_TRUE(cloud.data == expected.data);
    ++compared;
  }
  // About twenty frames follow the replaying driver's first device information.
  EXPECT_GE(compared + changed_by_reported_losses, 10u)
      << clouds.size() << " clouds replayed, " << by_stamp.size() << " published";
  EXPECT_GE(compared, 1u) << changed_by_reported_losses << " clouds changed by reported losses\n"
                          << source.output() << replay.output();
  if (changed_by_reported_losses > 0) {
    std::printf("%zu clouds changed by the packets the drivers reported lost\n",
                changed_by_reported_losses);
  }
}

TEST_F(NodePackets, NoPacketIsPublishedUnlessAskedFor) {
  Received<PointCloud2> clouds(*probe, "/tervane_point_cloud");
  Received<TervaneKxPacket> data(*probe, "/tervane_packets");
  Received<TervaneKxPacket> device_info(*probe, "/tervane_difop_packets");
  ChildProcess driver(driverCommand(
      TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE, "read_fast:=true"}));
  // Once clouds arrive the driver's publishers are all known here; give the device information
  // of the fast replay its time too.
  spinUntil(probe, 30s, [&] { return clouds.size() >= 3; });
  spinUntil(probe, 500ms, [] { return false; });
  EXPECT_EQ(data.subscription->get_publisher_count(), 0u);
  EXPECT_EQ(device_info.subscription->get_publisher_count(), 0u);
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
  ASSERT_GE(clouds.size(), 3u) << driver.output();
  EXPECT_EQ(data.size(), 0u);
  EXPECT_EQ(device_info.size(), 0u);
}
