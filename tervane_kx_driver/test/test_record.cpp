// tervane_record as a program, with the driver as a process and this test's own subscribers
// and publishers, all in the test's network namespace; every file it writes is read back by the
// independent reader (mcap_check.hpp). The demo's replay recorded cloud for cloud; the packet
// topics recorded and replayed through the driver into the capture's own clouds; a recording
// ended by SIGTERM, killed, or stopped by a full disk; arguments and paths refused.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mcap_check.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

#if !defined(TERVANE_RECORD) || !defined(TERVANE_INSTALL_PREFIX)
#error "TERVANE_RECORD and TERVANE_INSTALL_PREFIX must be defined"
#endif

using namespace std::chrono_literals;
using sensor_msgs::msg::PointCloud2;
using tervane_kx_driver::msg::TervaneKxPacket;

namespace {

// Clouds and fault codes as a subscriber of this test receives them.
class Collector {
 public:
  explicit Collector(const std::string& name) : node(std::make_shared<rclcpp::Node>(name)) {
    clouds_sub = node->create_subscription<PointCloud2>(
        "tervane_point_cloud", rclcpp::QoS(100), [this](PointCloud2::SharedPtr cloud) {
          std::lock_guard<std::mutex> lock(mutex);
          clouds.push_back(cloud);
          last_cloud = std::chrono::steady_clock::now();
        });
    faults_sub = node->create_subscription<std_msgs::msg::String>(
        "tervane_fault_code", rclcpp::QoS(100), [this](std_msgs::msg::String::SharedPtr fault) {
          std::lock_guard<std::mutex> lock(mutex);
          faults.push_back(fault->data);
        });
    spinner = std::thread([this] {
      while (!stop && rclcpp::ok()) {
        rclcpp::spin_some(node);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Collector() {
    stop = true;
    spinner.join();
  }

  std::size_t cloudCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return clouds.size();
  }

  bool waitForClouds(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(timeout);
    while (cloudCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Until no cloud has come for `quiet` (at most `timeout`).
  void waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!clouds.empty() && std::chrono::steady_clock::now() - last_cloud > quiet) return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  rclcpp::Node::SharedPtr node;
  std::mutex mutex;
  std::vector<PointCloud2::SharedPtr> clouds;
  std::vector<std::string> faults;

 private:
  rclcpp::Subscription<PointCloud2>::SharedPtr clouds_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr faults_sub;
  std::chrono::steady_clock::time_point last_cloud{};
  std::atomic<bool> stop{false};
  std::thread spinner;
};

// The cloud a subscriber received against the one the independent reader decoded, field by
// field and byte for byte.
void expectSameCloud(const PointCloud2& cloud, const mcap_check::Message& m) {
  EXPECT_EQ(m.schema, "sensor_msgs/msg/PointCloud2");
  EXPECT_EQ(m.fields.at("header.stamp.sec"), std::to_string(cloud.header.stamp.sec));
  EXPECT_EQ(m.fields.at("header.stamp.nsec"), std::to_string(cloud.header.stamp.nanosec));
  EXPECT_EQ(m.fields.at("header.frame_id"), "\"" + cloud.header.frame_id + "\"");
  EXPECT_EQ(m.fields.at("height"), std::to_string(cloud.height));
  EXPECT_EQ(m.fields.at("width"), std::to_string(cloud.width));
  EXPECT_EQ(m.fields.at("fields.length"), std::to_string(cloud.fields.size()));
  for (std::size_t i = 0; i < cloud.fields.size(); ++i) {
    const std::string at = "fields." + std::to_string(i) + ".";
    EXPECT_EQ(m.fields.at(at + "name"), "\"" + cloud.fields[i].name + "\"");
    EXPECT_EQ(m.fields.at(at + "offset"), std::to_string(cloud.fields[i].offset));
    EXPECT_EQ(m.fields.at(at + "datatype"), std::to_string(cloud.fields[i].datatype));
    EXPECT_EQ(m.fields.at(at + "count"), std::to_string(cloud.fields[i].count));
  }
  EXPECT_EQ(m.fields.at("is_bigendian"), cloud.is_bigendian ? "true" : "false");
  EXPECT_EQ(m.fields.at("point_step"), std::to_string(cloud.point_step));
  EXPECT_EQ(m.fields.at("row_step"), std::to_string(cloud.row_step));
  EXPECT_EQ(m.fields.at("is_dense"), cloud.is_dense ? "true" : "false");
  EXPECT_TRUE(m.blobs.at("data") == cloud.data) << "the cloud's data differ";
}

// The clouds of a replay of `source`, by their stamps (the device's time, taken from the
// packets). Each replay starts its clouds at the first device information it meets, which its
// own pacing decides, so its first cloud may lack the packets before: the file is replayed
// almost twice, and the last cloud of each stamp is the one kept.
std::map<std::pair<int32_t, uint32_t>, PointCloud2::SharedPtr> replayedClouds(
    const std::string& source) {
  Collector collector("test_record_replay");
  ChildProcess replay(
      driverCommand(TERVANE_DRIVER_NODE, {"pcap:=" + source, "time_synchronization:=true"}));
  EXPECT_TRUE(collector.waitForClouds(50, 60s)) << replay.output();
  replay.signal(SIGINT);
  EXPECT_EQ(replay.waitForExit(10s), 0) << replay.output();
  std::map<std::pair<int32_t, uint32_t>, PointCloud2::SharedPtr> by_stamp;
  std::lock_guard<std::mutex> lock(collector.mutex);
  for (std::size_t i = 30; i < collector.clouds.size(); ++i) {
    const auto& cloud = collector.clouds[i];
    by_stamp[{cloud->header.stamp.sec, cloud->header.stamp.nanosec}] = cloud;
  }
  return by_stamp;
}

// A recording of the packet topics replays through the driver into the capture's own clouds,
// byte for byte.
void expectTheCapturesClouds(const std::string& recording) {
  const auto from_capture = replayedClouds(TERVANE_SAMPLE_CAPTURE);
  const auto from_recording = replayedClouds(recording);
  std::size_t common = 0;
  for (const auto& [stamp, cloud] : from_recording) {
    auto it = from_capture.find(stamp);
    if (it == from_capture.end()) continue;
    ++common;
    EXPECT_TRUE(*cloud == *it->second) << "cloud at " << stamp.first << "." << stamp.second;
  }
  EXPECT_GE(common, 15u) << from_capture.size() << " clouds from the capture, "
                         << from_recording.size() << " from the recording";
}

// The capture's packets: whether each is a data packet (to port 2368), and its payload.
struct CapturePacket {
  bool data;
  std::vector<uint8_t> payload;
};

std::vector<CapturePacket> capturePackets() {
  std::vector<CapturePacket> packets;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* capture = pcap_open_offline(TERVANE_SAMPLE_CAPTURE, errbuf);
  EXPECT_NE(capture, nullptr) << errbuf;
  if (capture == nullptr) return packets;
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  while (pcap_next_ex(capture, &header, &bytes) == 1) {
    if (header->caplen < 42 + 1206) continue;
    const uint16_t port = static_cast<uint16_t>(bytes[36] << 8 | bytes[37]);
    packets.push_back({port == 2368, std::vector<uint8_t>(bytes + 42, bytes + 42 + 1206)});
  }
  pcap_close(capture);
  return packets;
}

class RecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* argv[] = {"test_record"};
    rclcpp::init(1, argv);
    // The recorder finds the message definitions in the install prefix (on a distro the
    // environment names it already).
    const char* prefixes = std::getenv("AMENT_PREFIX_PATH");
    std::string path = TERVANE_INSTALL_PREFIX;
    if (prefixes != nullptr && *prefixes != '\0') path += std::string(":") + prefixes;
    setenv("AMENT_PREFIX_PATH", path.c_str(), 1);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }

  void SetUp() override {
    char pattern[] = "/tmp/tervane_record_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!mount_point.empty()) umount2(mount_point.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir);
  }

  static std::unique_ptr<ChildProcess> recorder(std::vector<std::string> args) {
    args.insert(args.begin(), TERVANE_RECORD);
    return std::make_unique<ChildProcess>(args);
  }

  static std::unique_ptr<ChildProcess> driver(const std::vector<std::string>& parameters) {
    return std::make_unique<ChildProcess>(driverCommand(TERVANE_DRIVER_NODE, parameters));
  }

  static void stopDriver(ChildProcess& process) {
    process.signal(SIGINT);
    EXPECT_EQ(process.waitForExit(10s), 0) << process.output();
  }

  std::string dir;
  std::string mount_point;
};

const std::string kCapture = TERVANE_SAMPLE_CAPTURE;

// The driver's own packet topics (publish_packets) during one pass of the capture, recorded:
// every packet in the capture's order, and the recording replays into the capture's clouds.
TEST_F(RecordTest, TheDriversPacketTopicsRecordedReplayToTheCapturesClouds) {
  const std::vector<CapturePacket> packets = capturePackets();
  ASSERT_GT(packets.size(), 30000u);
  const std::string file = dir + "/driver_packets.mcap";
  auto rec = recorder({"--topics", "tervane_packets", "tervane_difop_packets", "--output", file});
  ASSERT_TRUE(rec->waitForOutput("recording /tervane_difop_packets", 10s)) << rec->output();
  // At half the device's rate: the recorder compresses every packet on one thread, and on a
  // host loaded by other tests it could fall more than the writer's 10,000 packets of history
  // behind the full rate, and miss some. The packets, their order and the clouds are the same.
  auto source = driver(
      {"pcap:=" + kCapture, "read_once:=true", "publish_packets:=true", "packet_rate:=5555.5"});
  // Both of the driver's sources meet the end of the capture once.
  const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(30s);
  while (source->count("end of file reached -- done reading.") < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(test_timing::scaled(1s));
  stopDriver(*source);
  rec->signal(SIGINT);
  ASSERT_EQ(rec->waitForExit(20s), 0) << rec->output();

  const mcap_check::Result read = mcap_check::read(file);
  ASSERT_EQ(read.status, 0) << read.output;
  const auto data = mcap_check::onTopic(read, "/tervane_packets");
  const auto difop = mcap_check::onTopic(read, "/tervane_difop_packets");
  std::vector<const std::vector<uint8_t>*> data_packets;
  std::vector<const std::vector<uint8_t>*> difop_packets;
  for (const CapturePacket& p : packets)
    (p.data ? data_packets : difop_packets).push_back(&p.payload);
  ASSERT_EQ(data.size(), data_packets.size());
  ASSERT_EQ(difop.size(), difop_packets.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i]->blobs.at("data"), *data_packets[i]) << "data packet " << i;
  }
  for (std::size_t i = 0; i < difop.size(); ++i) {
    ASSERT_EQ(difop[i]->blobs.at("data"), *difop_packets[i]) << "device information " << i;
  }
  EXPECT_EQ(data[0]->schema, "tervane_kx_driver/msg/TervaneKxPacket");

  expectTheCapturesClouds(file);
}

TEST_F(RecordTest, RecordsTheDemosReplayCloudForCloud) {
  Collector collector("test_record_collector");
  const std::string file = dir + "/run.mcap";
  auto rec = recorder({"--topics", "tervane_point_cloud", "tervane_fault_code", "--output", file});
  ASSERT_TRUE(rec->waitForOutput("recording /tervane_fault_code", 10s)) << rec->output();
  // The demo's replay: the bundled capture with every other parameter at its default.
  auto replay = driver({"pcap:=" + kCapture});
  ASSERT_TRUE(collector.waitForClouds(15, 30s)) << replay->output();
  stopDriver(*replay);
  std::this_thread::sleep_for(test_timing::scaled(500ms));
  rec->signal(SIGINT);
  ASSERT_EQ(rec->waitForExit(10s), 0) << rec->output();
  EXPECT_NE(rec->output().find("tervane_record: wrote "), std::string::npos) << rec->output();
  EXPECT_NE(rec->output().find(" messages, "), std::string::npos);

  const mcap_check::Result read = mcap_check::read(file);
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.profile, "ros2");
  EXPECT_EQ(read.compression, "zstd");
  std::map<std::string, const mcap_check::Channel*> channels;
  for (const auto& [id, channel] : read.channels) channels[channel.topic] = &channel;
  ASSERT_EQ(channels.count("/tervane_point_cloud"), 1u);
  EXPECT_EQ(channels["/tervane_point_cloud"]->schema, "sensor_msgs/msg/PointCloud2");
  EXPECT_EQ(channels["/tervane_point_cloud"]->schema_encoding, "ros2msg");
  EXPECT_EQ(channels["/tervane_point_cloud"]->encoding, "cdr");
  EXPECT_EQ(channels["/tervane_fault_code"]->schema, "std_msgs/msg/String");

  std::lock_guard<std::mutex> lock(collector.mutex);
  const auto clouds = mcap_check::onTopic(read, "/tervane_point_cloud");
  ASSERT_EQ(clouds.size(), collector.clouds.size());
  EXPECT_EQ(channels["/tervane_point_cloud"]->count, clouds.size());
  uint64_t previous = 0;
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    SCOPED_TRACE("cloud " + std::to_string(i));
    expectSameCloud(*collector.clouds[i], *clouds[i]);
    EXPECT_EQ(clouds[i]->sequence, i + 1);
    EXPECT_EQ(clouds[i]->publish_time, clouds[i]->log_time);
    EXPECT_GE(clouds[i]->log_time, previous);
    previous = clouds[i]->log_time;
  }
  const auto faults = mcap_check::onTopic(read, "/tervane_fault_code");
  ASSERT_EQ(faults.size(), collector.faults.size());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_EQ(faults[i]->fields.at("data"), "\"" + collector.faults[i] + "\"");
  }
}

// The capture's packets, published on the driver's packet topics, recorded, and the recording
// replayed through the driver: the same clouds as the capture's own replay, byte for byte.
TEST_F(RecordTest, ARecordingOfThePacketTopicsReplaysToTheCapturesClouds) {
  const std::vector<CapturePacket> packets = capturePackets();
  ASSERT_GT(packets.size(), 30000u);

  const std::string file = dir + "/packets.mcap";
  auto rec = recorder({"--topics", "tervane_packets", "tervane_difop_packets", "--output", file});
  ASSERT_TRUE(rec->waitForOutput("recording /tervane_difop_packets", 10s)) << rec->output();
  std::size_t data_count = 0;
  std::size_t difop_count = 0;
  {
    auto node = std::make_shared<rclcpp::Node>("test_record_packets");
    // A reliable writer keeps what a reader may still ask for again: every packet here, so
    // that a loaded machine's lost deliveries are repaired, not dropped from its history.
    auto data_pub =
        node->create_publisher<TervaneKxPacket>("tervane_packets", rclcpp::QoS(packets.size()));
    auto difop_pub =
        node->create_publisher<TervaneKxPacket>("tervane_difop_packets", rclcpp::QoS(1000));
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(10s);
    while ((data_pub->get_subscription_count() == 0 || difop_pub->get_subscription_count() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(data_pub->get_subscription_count(), 1u);
    // Paced at about 5000 packets a second, well within what the recorder takes in.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      TervaneKxPacket message;
      message.stamp.sec = static_cast<int32_t>(i);
      message.prism_angle = {0.0, 0.25, 0.5, 0.75};
      std::copy(packets[i].payload.begin(), packets[i].payload.end(), message.data.begin());
      (packets[i].data ? data_pub : difop_pub)->publish(message);
      ++(packets[i].data ? data_count : difop_count);
      next += 200us;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(test_timing::scaled(1s));
  }
  rec->signal(SIGTERM);
  ASSERT_EQ(rec->waitForExit(20s), 0) << rec->output();

  const mcap_check::Result read = mcap_check::read(file);
  ASSERT_EQ(read.status, 0) << read.output;
  const auto data = mcap_check::onTopic(read, "/tervane_packets");
  const auto difop = mcap_check::onTopic(read, "/tervane_difop_packets");
  ASSERT_EQ(data.size(), data_count);
  ASSERT_EQ(difop.size(), difop_count);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0]->schema, "tervane_kx_driver/msg/TervaneKxPacket");
  std::size_t d = 0;
  for (std::size_t i = 0; i < packets.size() && d < data.size(); ++i) {
    if (!packets[i].data) continue;
    ASSERT_EQ(data[d]->blobs.at("data"), packets[i].payload) << "packet " << i;
    EXPECT_EQ(data[d]->fields.at("stamp.sec"), std::to_string(i));
    ++d;
  }

  expectTheCapturesClouds(file);
}

TEST_F(RecordTest, TermGivesACompleteFileAndAKilledRecorderLeavesAReadableOne) {
  auto replay = driver({"pcap:=" + kCapture});
  struct Case {
    int signal;
    bool complete;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    const std::string file = dir + "/run" + std::to_string(c.signal) + ".mcap";
    auto rec = recorder({"--topics", "tervane_point_cloud", "--output", file});
    // Three progress lines: the clouds of the first seconds are in whole chunks.
    ASSERT_TRUE(rec->waitForOutput("tervane_record: recording", 10s)) << rec->output();
    const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(20s);
    while (rec->count(" msg/s") < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(rec->count(" msg/s"), 3u) << rec->output();
    rec->signal(c.signal);
    EXPECT_EQ(rec->waitForExit(10s), c.complete ? 0 : 128 + SIGKILL) << rec->output();

    const mcap_check::Result scanned = mcap_check::read(file, true);
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_EQ(scanned.complete, c.complete);
    const auto clouds = mcap_check::onTopic(scanned, "/tervane_point_cloud");
    EXPECT_GE(clouds.size(), 5u);
    for (const mcap_check::Message* cloud : clouds) {
      EXPECT_EQ(cloud->blobs.at("data").size(), std::stoull(cloud->fields.at("row_step")));
    }
    EXPECT_EQ(mcap_check::read(file).status == 0, c.complete);
  }
  stopDriver(*replay);
}

TEST_F(RecordTest, AFullDiskEndsTheRecordingWithItsReasonAndAReadableFile) {
  mount_point = dir + "/small";
  std::filesystem::create_directory(mount_point);
  if (mount("tervane_small", mount_point.c_str(), "tmpfs", 0, "size=6m") != 0) {
    mount_point.clear();
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  auto replay = driver({"pcap:=" + kCapture});
  const std::string file = mount_point + "/run.mcap";
  auto rec = recorder({"--topics", "tervane_point_cloud", "--output", file});
  EXPECT_EQ(rec->waitForExit(60s), 1) << rec->output();
  EXPECT_NE(rec->output().find("tervane_record: cannot write " + file +
                               ": write: No space left on device (the file holds what was "
                               "written before)"),
            std::string::npos)
      << rec->output();
  stopDriver(*replay);

  const mcap_check::Result scanned = mcap_check::read(file, true);
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_FALSE(scanned.complete);
  const auto clouds = mcap_check::onTopic(scanned, "/tervane_point_cloud");
  EXPECT_GE(clouds.size(), 1u);
  for (const mcap_check::Message* cloud : clouds) {
    EXPECT_EQ(cloud->blobs.at("data").size(), std::stoull(cloud->fields.at("row_step")));
  }
}

TEST_F(RecordTest, BadArgumentsAndPathsAreRefusedBeforeAnythingIsRecorded) {
  const std::string existing = dir + "/existing.mcap";
  std::ofstream(existing) << "keep me\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--topics", "tervane_point_cloud", "--output", dir + "/missing/run.mcap"},
       1,
       "tervane_record: cannot create " + dir + "/missing/run.mcap: No such file or directory"},
      {{"--topics", "tervane_point_cloud", "--output", existing},
       1,
       "tervane_record: cannot create " + existing + ": File exists"},
      {{"--topics", "chatter", "--output", dir + "/a.mcap"},
       2,
       "tervane_record: chatter is none of the driver's topics: give its type as chatter:TYPE"},
      {{"--topics", "chatter:std_msgs/msg/Float32", "--output", dir + "/a.mcap"},
       2,
       "tervane_record: cannot record type std_msgs/msg/Float32 (see --help)"},
      {{"--topics", "tervane_point_cloud", "--compression", "brotli", "--output", dir + "/a.mcap"},
       2,
       "tervane_record: compression brotli is not one this build writes"},
      {{"--topics", "--output", dir + "/a.mcap"}, 2, "tervane_record: --topics names no topic"},
      {{"--topics", "tervane_point_cloud"}, 2, "tervane_record: --output is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto rec = recorder(c.args);
    EXPECT_EQ(rec->waitForExit(10s), c.status);
    EXPECT_NE(rec->output().find(c.message + "\n"), std::string::npos) << rec->output();
  }
  std::ifstream in(existing);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.mcap"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
