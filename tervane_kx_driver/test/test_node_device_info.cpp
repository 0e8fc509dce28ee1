// Device information on a node of the test's own: the device-information
// thread over a real UDP source, and the start-up identification from the
// first data packet. Runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_test_peer.hpp"
#include "packet_builder.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using tervane_driver::internals;
using tervane_driver::tervaneDriver;

namespace {

constexpr const char* kDevice = "127.0.0.5";
using Packet = std::vector<uint8_t>;

Packet difop(uint8_t head = 0xA5) {
  return tervane_driver::testing::DeviceInfoBuilder(head).vector();
}

Packet data(uint8_t echo_code, uint8_t variant_marker = 0) {
  Packet packet(1206, 0);
  packet[1204] = variant_marker;
  packet[1205] = echo_code;
  // Counter bytes: the single-echo decoder reads 1192-1193 (7), the
  // double-echo one 1188-1193 (65543).
  packet[1191] = 0x01;
  packet[1193] = 0x07;
  return packet;
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class NodeDeviceInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  // A node wired to UDP sources on free ports, accepting kDevice only.
  std::shared_ptr<tervaneDriver> wiredNode(std::vector<rclcpp::Parameter> extra = {}) {
    msop_port = udp_peer::freePort();
    difop_port = udp_peer::freePort();
    extra.emplace_back("device_ip", std::string(kDevice));
    extra.emplace_back("msop_port", static_cast<int>(msop_port));
    extra.emplace_back("difop_port", static_cast<int>(difop_port));
    auto node = std::make_shared<tervaneDriver>(rclcpp::NodeOptions().parameter_overrides(extra));
    EXPECT_TRUE(node->loadParameters());
    EXPECT_TRUE(node->createRosIO());
    return node;
  }

  void sendDifop(const Packet& packet) const {
    udp_peer::send(kDevice, "127.0.0.1", difop_port, packet);
  }
  void sendData(const Packet& packet) const {
    udp_peer::send(kDevice, "127.0.0.1", msop_port, packet);
  }

  uint16_t msop_port = 0;
  uint16_t difop_port = 0;
};

}  // namespace

TEST_F(NodeDeviceInfo, EveryAcceptedPacketIsKeptAndPublishesItsFaultCode) {
  auto probe = std::make_shared<rclcpp::Node>("fault_code_probe");
  std::mutex mutex;
  std::vector<std::string> faults;
  auto subscription = probe->create_subscription<std_msgs::msg::String>(
      "tervane_fault_code", 10, [&](std::shared_ptr<std_msgs::msg::String> message) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(message->data);
      });
  auto received = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return faults.size();
  };

  testing::internal::CaptureStdout();
  auto node = wiredNode({rclcpp::Parameter("output_time_source", true)});
  ASSERT_TRUE(eventually([&] { return subscription->get_publisher_count() > 0; }));

  // The device-information loop takes a 0x00 head too.
  Packet first = difop(0x00);
  first[887] = 0x01;
  first[888] = 0x80;
  first[889] = 0x00;
  first[890] = 0xFF;
  first[184] = 0x12;
  first[185] = 0x34;
  first[231] = 0x41;
  first[1202] = 0x01;
  first[1203] = 0x20;
  first[500] = 0x77;
  sendDifop(first);
  ASSERT_TRUE(eventually([&] { return internals(node).difop_ready.load(); }));
  const auto kept = node->difopSnapshot();
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), first.begin()));
  EXPECT_EQ(internals(node).difop_gate_word.load(), 0x1234);
  EXPECT_TRUE(internals(node).path.frame_pair_mode.load());
  EXPECT_EQ(internals(node).path.vertical_angle_scale.load(), 0.0025);

  // A wrong head is dropped without a trace; the next good packet counts.
  Packet wrong = difop(0xA5);
  wrong[3] = 0x5B;
  wrong[887] = 0xFF;
  sendDifop(wrong);
  Packet third = difop(0xA5);
  third[887] = 0x0F;
  third[231] = 0x00;  // frame-pair mode is never cleared
  third[1202] = 0x02;
  third[1203] = 0x40;
  sendDifop(third);
  ASSERT_TRUE(eventually([&] {
    rclcpp::spin_some(probe);
    return received() >= 2;
  }));
  ASSERT_TRUE(eventually([&] { return node->difopSnapshot()[887] == 0x0F; }));
  EXPECT_TRUE(internals(node).path.frame_pair_mode.load());
  EXPECT_EQ(internals(node).path.vertical_angle_scale.load(), 0.01);
  EXPECT_EQ(internals(node).difop_gate_word.load(), 0);

  node.reset();  // ends the device-information thread
  const std::string output = testing::internal::GetCapturedStdout();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], "00000001 10000000 00000000 11111111");
    EXPECT_EQ(faults[1], "00001111 00000000 00000000 00000000");
  }
  // Reported once, from the first packet, whatever byte 44 holds.
  const std::string report = "\033[1m\033[37mLidar usage system time.\033[0m\n";
  const auto at = output.find(report);
  EXPECT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.find(report, at + 1), std::string::npos) << output;
}

TEST_F(NodeDeviceInfo, FirstDataPacketBindsDecoderAndConversion) {
  struct Case {
    uint8_t code;
    bool accepted;
    int64_t counter;  // what the bound decoder reads as the packet counter
    bool driver_corrects;
    const char* lines;
  };
  const std::string white = "\033[1m\033[37m";
  const std::string reset = "\033[0m\n";
  const Case cases[] = {
      {0x01, true, 7, true, "Lidar angle distortion correction off|Lidar echo mode: single echo"},
      {0x11, true, 7, false, "Lidar angle distortion correction on|Lidar echo mode: single echo"},
      {0x02, true, 65543, true,
       "Lidar angle distortion correction off|Lidar echo mode: double echo"},
      {0x12, true, 65543, false,
       "Lidar angle distortion correction on|Lidar echo mode: double echo"},
      {0x00, false, 0, false, ""},
      {0x03, false, 0, false, ""},
      {0x13, false, 0, false, ""},
      {0x21, false, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    auto node = wiredNode({rclcpp::Parameter("packet_loss", true)});
    sendData(data(c.code));
    testing::internal::CaptureStdout();
    const bool accepted = node->getLidarInformation();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(accepted, c.accepted);
    if (!accepted) {
      EXPECT_FALSE(internals(node).packet_process);
      EXPECT_EQ(internals(node).path.conversion, tervane_driver::Conversion::kNone);
      EXPECT_EQ(output, "");
      continue;
    }
    std::string lines(c.lines);
    const std::string expected = white + lines.substr(0, lines.find('|')) + reset + white +
                                 lines.substr(lines.find('|') + 1) + reset + "\n";
    EXPECT_EQ(output, expected);

    auto packet = std::make_unique<tervane_driver::TervaneKxPacket>();
    const Packet bytes = data(c.code);
    std::copy(bytes.begin(), bytes.end(), packet->data.begin());
    internals(node).packet_process(packet);
    EXPECT_EQ(internals(node).path.current_packet_number, c.counter);

    // The bound conversion gives the point of one of the two conversions.
    tervane_driver::Firing firing{};
    firing.azimuth = 10.0;
    firing.vertical_angle = 2.0;
    firing.distance = 20.0;
    firing.ring = 1;
    internals(node).path.convert(firing);
    (c.driver_corrects ? node->convertCoordinateDistortion(firing)
                       : node->convertCoordinate(firing));
    ASSERT_EQ(internals(node).path.current_cloud->size(), 2u);
    const auto& bound = internals(node).path.current_cloud->points[0];
    const auto& direct = internals(node).path.current_cloud->points[1];
    EXPECT_EQ(bound.x, direct.x);
    EXPECT_EQ(bound.y, direct.y);
    EXPECT_EQ(bound.z, direct.z);
  }
}

TEST_F(NodeDeviceInfo, VariantSwitchIsHeldBackOnlyByAnAcceptedZeroGateWord) {
  std::array<double, 4> variant_cos{}, variant_sin{};
  tervane_driver::lookup_tables::fillTiltTables(tervane_driver::lookup_tables::kVariantTiltDegrees,
                                                variant_cos, variant_sin);
  {
    SCOPED_TRACE("before any device-information packet");
    auto node = wiredNode();
    sendData(data(0x11, 0xC0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node->getLidarInformation());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(internals(node).variant_check_pending);
    EXPECT_EQ(internals(node).path.tilt_cos, variant_cos);
    EXPECT_EQ(internals(node).path.tilt_sin, variant_sin);
    EXPECT_EQ(internals(node).path.model().mirror_offset, 10.82f);
    EXPECT_EQ(internals(node).path.model().distance_unit, 0.004f);
    EXPECT_EQ(internals(node).path.vertical_angle_scale.load(), 0.01);

    // The next device-information packet sets the scale by its own rule.
    sendDifop(difop());
    ASSERT_TRUE(eventually([&] { return internals(node).difop_ready.load(); }));
    EXPECT_EQ(internals(node).path.vertical_angle_scale.load(), 0.0025);
    EXPECT_EQ(internals(node).path.model().mirror_offset, 10.82f);
    EXPECT_EQ(internals(node).path.tilt_sin, variant_sin);
  }
  {
    SCOPED_TRACE("after a device-information packet with a zero gate word");
    auto node = wiredNode();
    sendDifop(difop());
    ASSERT_TRUE(eventually([&] { return internals(node).difop_ready.load(); }));
    const auto standard_sin = internals(node).path.tilt_sin;
    sendData(data(0x11, 0xC0));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node->getLidarInformation());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(internals(node).variant_check_pending);
    EXPECT_EQ(internals(node).path.tilt_sin, standard_sin);
    EXPECT_NE(internals(node).path.tilt_sin, variant_sin);
    EXPECT_EQ(internals(node).path.model().mirror_offset, 6.37f);
    EXPECT_EQ(internals(node).path.model().distance_unit, 0.001f);
  }
}

// Each node holds its own device model: a variant identified by one node changes nothing of
// another in the same process, neither its model nor the points it makes.
TEST_F(NodeDeviceInfo, TwoNodesInOneProcessKeepTheirOwnGeometry) {
  namespace tables = tervane_driver::lookup_tables;
  auto standard = wiredNode();
  sendData(data(0x11));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(standard->getLidarInformation());
  auto variant = wiredNode();
  sendData(data(0x11, 0xC0));
  ASSERT_TRUE(variant->getLidarInformation());
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(internals(standard).path.model(), tervane_driver::kStandardModel);
  EXPECT_EQ(internals(variant).path.model(), tervane_driver::kVariantModel);

  tervane_driver::Firing firing{};
  firing.azimuth = 10.0;
  firing.vertical_angle = 2.0;
  firing.distance = 20.0;
  firing.ring = 1;
  struct Expected {
    std::shared_ptr<tervaneDriver> node;
    std::array<double, 4> tilt_degrees;
    float offset;
  };
  for (const Expected& e : {Expected{standard, tables::kTiltDegrees, 6.37f},
                            Expected{variant, tables::kVariantTiltDegrees, 10.82f}}) {
    SCOPED_TRACE(e.offset);
    tervane_driver::DataPath& path = internals(e.node).path;
    std::array<double, 4> tilt_cos{}, tilt_sin{};
    tables::fillTiltTables(e.tilt_degrees, tilt_cos, tilt_sin);
    const tervane_driver::PointXYZIRT expected =
        tervane_driver::mirrorPoint(firing, path.cos_table.data(), path.sin_table.data(),
                                    tilt_cos.data(), tilt_sin.data(), e.offset);
    e.node->convertCoordinateDistortion(firing);
    ASSERT_EQ(path.current_cloud->size(), 1u);
    EXPECT_EQ(path.current_cloud->points[0].x, expected.x);
    EXPECT_EQ(path.current_cloud->points[0].y, expected.y);
    EXPECT_EQ(path.current_cloud->points[0].z, expected.z);
  }

  // The distance unit of each: a return of 5000 counts lies at 5 m for the standard device and
  // at 20 m for the variant.
  for (const auto& [node, metres] : {std::pair{standard, 5.0}, std::pair{variant, 20.0}}) {
    tervane_driver::DataPath& path = internals(node).path;
    path.current_cloud->clear();
    path.next_cloud->clear();
    path.conversion = tervane_driver::Conversion::kSpherical;
    Packet packet(1206, 0);
    packet[4] = 0x00;
    packet[5] = 0x13;
    packet[6] = 0x88;
    path.decodePacket<tervane_driver::SingleEcho>(packet.data());
    ASSERT_EQ(path.current_cloud->size(), 1u) << metres;
    const auto& p = path.current_cloud->points[0];
    EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), metres, 1e-3);
  }
}

// Data packets through the acquisition cycle after start-up: a packet of another known code
// binds the decoder and conversion of its mode at once, says so as start-up does, and starts the
// packet-loss check afresh when the counter field changes with the echo mode; packets of an
// unknown code are decoded with what is bound but kept out of every cloud, with one red line
// for the run of them.
TEST_F(NodeDeviceInfo, DataPacketsOfAnotherModeRebindTheDecoderAtOnce) {
  const std::string white = "\033[1m\033[37m";
  const std::string red = "\033[1m\033[31m";
  const std::string reset = "\033[0m\n";
  struct Step {
    uint8_t code;
    int64_t counter;  // what the decoder bound afterwards read
    bool publishable;
    std::string output;
  };
  const Step steps[] = {
      {0x01, 7, true, ""},
      {0x12, 65543, true,
       white + "Lidar angle distortion correction on" + reset + white +
           "Lidar echo mode: double echo" + reset + "\n"},
      {0x12, 65543, true, ""},
      {0x13, 65543, false,
       red + "Lidar echo mode unknown (code 0x13): no point cloud is published until a known " +
           "mode is back." + reset},
      {0x13, 65543, false, ""},
      {0x02, 65543, true,
       white + "Lidar angle distortion correction off" + reset + white +
           "Lidar echo mode: double echo" + reset + "\n"},
      {0x11, 7, true,
       white + "Lidar angle distortion correction on" + reset + white +
           "Lidar echo mode: single echo" + reset + "\n"},
  };
  auto node = wiredNode({rclcpp::Parameter("packet_loss", true)});
  sendDifop(difop());
  ASSERT_TRUE(eventually([&] { return internals(node).vertical_scale_known.load(); }));
  sendData(data(0x01));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(node->getLidarInformation());
  testing::internal::GetCapturedStdout();
  bool rebound = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.code));
    rebound = rebound || step.code != 0x01;
    sendData(data(step.code));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(node->polling());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), step.output);
    EXPECT_EQ(internals(node).path.current_packet_number, step.counter);
    EXPECT_EQ(internals(node).path.packet_publishable, step.publishable);
    // The same counter in every packet: the check never sees a gap.
    EXPECT_EQ(internals(node).path.total_packet_loss, 0);
    // A rebinding drops the frame in progress (these packets hold no marker).
    EXPECT_EQ(internals(node).path.current_cloud_publishable, !rebound);
  }
}
