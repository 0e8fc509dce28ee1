// The sources as the node creates them: the settings it read at start-up,
// replay paced by the rate object and reported through the node's logger.
// Runs in a network namespace of its own (DDS participant).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "pcap_records.hpp"
#include "tervane_driver/input_pcap.hpp"
#include "tervane_driver/input_socket.hpp"
#include "tervane_driver/ros_log_sink.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"
#include "udp_peer.hpp"

namespace {

using tervane_kx_driver::msg::TervaneKxPacket;
using Clock = std::chrono::steady_clock;

// Runs live-socket and capture-file sources against a real ROS node and checks return codes,
// packet contents, timing and log text. Static helpers turn a small settings struct and the node's
// logger into a source, while captures are written to a directory made afresh for each test. Tests
// then call getPacket on a pre-stamped message, which shows what a delivery leaves alone. Stderr
// capture has to begin before a capture source is built, because construction already logs.
constexpr const char* kDevice = "127.0.0.5";

// The defaults replay the file endlessly, at the given rate and without a pause between rounds;
// each test changes only what it needs.
struct SourceSettings {
  std::string device_ip = kDevice;
  bool read_once = false;
  bool read_fast = false;
  double repeat_delay = 0.0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class InputNodeTest : public ::testing::Test {
 protected:
  // Nodes need an initialised context, so one is shared by the whole suite and shut down after its
  // last test.
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/tervane_input_node.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::shared_ptr<rclcpp::Node> makeNode() {
    return std::make_shared<rclcpp::Node>("tervane_node");
  }

  // What the node gives its sources, from the values it read at start-up.
  static tervane_driver::InputSettings inputSettings(const SourceSettings& settings) {
    return {settings.device_ip, false, "234.2.3.2"};
  }
  static std::shared_ptr<tervane_driver::LogSink> nodeLog(rclcpp::Node& node) {
    return std::make_shared<tervane_driver::RosLogSink>(node.get_logger());
  }
  // The port is fixed at 2368 and has to agree with the records of writeCapture, or the filter
  // would pass none of them.
  static std::unique_ptr<tervane_driver::InputPCAP> capture(rclcpp::Node& node, double rate,
                                                            const std::string& path,
                                                            const SourceSettings& settings) {
    tervane_driver::PcapReplay::Options options;
    options.read_once = settings.read_once;
    options.read_fast = settings.read_fast;
    options.repeat_delay = settings.repeat_delay;
    return std::make_unique<tervane_driver::InputPCAP>(2368, inputSettings(settings), rate, path,
                                                       options, nodeLog(node));
  }

  // `count` data packets of the device to port 2368.
  std::string writeCapture(int count) {
    std::vector<pcap_records::Record> records;
    for (int i = 0; i < count; ++i) {
      // The tag in byte 0 counts from 1, so two records carry 1 and 2. It is one byte wide: a
      // 256th record would wrap to 0.
      records.push_back({kDevice, 2368, pcap_records::payload(static_cast<uint8_t>(i + 1))});
    }
    const std::string path = dir + "/capture.pcap";
    pcap_records::write(path, records);
    return path;
  }

  // The values differ from the message's defaults, so a source that reset or replaced the message
  // would be noticed by expectStampKept.
  static std::unique_ptr<TervaneKxPacket> stampedPacket() {
    auto packet = std::make_unique<TervaneKxPacket>();
    packet->stamp.sec = 7;
    packet->stamp.nanosec = 8;
    packet->prism_angle[2] = 1.5;
    return packet;
  }

  static void expectStampKept(const TervaneKxPacket& packet) {
    EXPECT_EQ(packet.stamp.sec, 7);
    EXPECT_EQ(packet.stamp.nanosec, 8u);
    EXPECT_EQ(packet.prism_angle, (std::array<double, 4>{0.0, 0.0, 1.5, 0.0}));
  }

  std::string dir;
};

TEST_F(InputNodeTest, SocketSourceAcceptsOnlyTheNodesDeviceAddress) {
  auto node = makeNode();
  const uint16_t port = udp_peer::freePort();
  tervane_driver::InputSocket source(port, inputSettings({}), nodeLog(*node));
  auto packet = stampedPacket();
  // The foreign datagram goes first, so the source has to pass over it to reach the device's own.
  udp_peer::send("127.0.0.6", "127.0.0.1", port, pcap_records::payload(1));
  udp_peer::send(kDevice, "127.0.0.1", port, pcap_records::payload(2));
  // A socket source returns 1 for a packet, whereas a capture source returns 0. The 0 from the
  // second call shows that only one of the two datagrams was accepted.
  EXPECT_EQ(source.getPacket(packet), 1);
  EXPECT_EQ(source.getPacket(packet), 0);
  const std::vector<uint8_t> expected = pcap_records::payload(2);
  EXPECT_TRUE(std::equal(packet->data.begin(), packet->data.end(), expected.begin()));
  expectStampKept(*packet);
}

TEST_F(InputNodeTest, CaptureSourceReadsItsOptionsAndWarnsThroughTheNodesLogger) {
  SourceSettings settings;
  settings.read_once = true;
  settings.read_fast = true;
  auto node = makeNode();
  const std::string path = writeCapture(2);
  testing::internal::CaptureStderr();
  std::vector<int> results;
  auto packet = stampedPacket();
  {
    auto source = capture(*node, 11111.0, path, settings);
    // Two records and three calls: two deliveries, then -1 because the file is read only once.
    for (int call = 0; call < 3; ++call) {
      results.push_back(source->getPacket(packet));
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1}));
  // The failed third call leaves the second record's data in place.
  EXPECT_EQ(packet->data[0], 2);
  expectStampKept(*packet);
  for (const std::string& message :
       {std::string("Read input file only once."),
        std::string("Read input file as quickly as possible."), "Opening PCAP file " + path,
        std::string("end of file reached -- done reading.")}) {
    EXPECT_NE(log.find("[WARN] "), std::string::npos) << log;
    // The node name before the text and the newline after it pin the whole message, so a longer or
    // altered line does not match.
    EXPECT_NE(log.find("[tervane_node]: " + message + "\n"), std::string::npos) << log;
  }
}

TEST_F(InputNodeTest, CaptureSourceDeliversAtThePacketRate) {
  constexpr int kRecords = 30;
  constexpr double kRate = 100.0;
  // 30 records at 100 per second take 0.3 s. Paced replay must therefore last 0.24 to 0.9 s, and
  // fast replay at most 0.15 s.
  const double nominal = kRecords / kRate;
  const std::string path = writeCapture(kRecords);
  struct Case {
    bool read_fast;
    double min_ratio;
    double max_ratio;
  };
  // Loose bounds: a loaded machine may be slow, never early.
  for (const Case& c : {Case{false, 0.8, 3.0}, Case{true, 0.0, 0.5}}) {
    SCOPED_TRACE(c.read_fast);
    SourceSettings settings;
    // Without this the replay would start over at the end of the file and the counting loop would
    // never finish.
    settings.read_once = true;
    settings.read_fast = c.read_fast;
    auto node = makeNode();
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    auto source = capture(*node, kRate, path, settings);
    auto packet = stampedPacket();
    int delivered = 0;
    while (source->getPacket(packet) == 0) {
      ++delivered;
    }
    const double ratio = secondsSince(start) / nominal;
    // The text is discarded, but the capture must be ended here: googletest allows one stderr
    // capture at a time, and the next case starts another.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(delivered, kRecords);
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
  }
}

TEST_F(InputNodeTest, CaptureSourceWaitsTheRepeatDelayBeforeReplaying) {
  SourceSettings settings;
  // Unpaced delivery leaves the repeat delay as the only intended wait in the timed call.
  settings.read_fast = true;
  settings.repeat_delay = 0.3;
  auto node = makeNode();
  testing::internal::CaptureStderr();
  auto source = capture(*node, 11111.0, writeCapture(1), settings);
  auto packet = stampedPacket();
  ASSERT_EQ(source->getPacket(packet), 0);
  const auto start = Clock::now();
  // The file holds one record, so this single call meets the end, waits, starts again and delivers
  // record 1 a second time.
  ASSERT_EQ(source->getPacket(packet), 0);
  const double waited = secondsSince(start);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(packet->data[0], 1);
  // At least 0.24 s must pass; there is no upper bound, since a loaded machine may take longer.
  EXPECT_GE(waited, 0.8 * 0.3);
  EXPECT_NE(log.find("]: end of file reached -- delaying 0.300 seconds.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("]: replaying tervane dump file\n"), std::string::npos) << log;
}

}  // namespace
