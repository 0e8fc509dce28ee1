// The driver as a process when things go wrong around it: the device falls silent and comes back,
// restarts with its packet counter from zero, stops sending device information, a subscriber is
// killed mid-stream, and a capture file ends in the middle of a record. This test plays the
// device on a loopback address with real UDP sockets and subscribes through DDS from its own
// process. Runs in a network namespace of its own (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <regex>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/int64.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "pcap_records.hpp"
#include "scripted_device.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tervane_driver::testing::DeviceInfoBuilder;
using tervane_driver::testing::PacketBuilder;

namespace {

constexpr const char* kDevice = "127.0.0.61";
constexpr uint16_t kMsopPort = 24681;
constexpr uint16_t kDifopPort = 24682;
constexpr uint16_t kCommandPort = 2368;
constexpr int kPacketsPerFrame = 20;

const std::string kYellow = "\033[1m\033[33m";
const std::string kReset = "\033[0m";

std::vector<std::string> liveParameters(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> parameters = {
      std::string("device_ip:=") + kDevice,
      "msop_port:=" + std::to_string(kMsopPort),
      "difop_port:=" + std::to_string(kDifopPort),
  };
  parameters.insert(parameters.end(), extra.begin(), extra.end());
  return parameters;
}

// Data packet `index` of the stream: a frame marker every kPacketsPerFrame packets, returns at
// 10 m across the scan otherwise; the device corrects its own distortion.
std::vector<uint8_t> streamPacket(uint64_t index) {
  PacketBuilder builder;
  builder.code(0x00, 0x11).counter(index & 0xFFFF);
  for (int n = 0; n < builder.recordCount(); ++n) {
    if (n == 0 && index % kPacketsPerFrame == 0) {
      builder.marker(0);
    } else {
      builder.record(n, static_cast<uint16_t>(n * 80 - 5920), n % 4, 0, 10000, 100);
    }
  }
  return {builder.bytes.begin(), builder.bytes.end()};
}

std::vector<uint8_t> difopPacket() {
  return DeviceInfoBuilder()
      .deviceIp({127, 0, 0, 61})
      .destinationIp({127, 0, 0, 1})
      .ports(2368, 2369)
      .vector();
}

// Data packets without a frame marker.
std::vector<uint8_t> unmarkedPacket() {
  PacketBuilder builder;
  builder.code(0x00, 0x11);
  for (int n = 0; n < builder.recordCount(); ++n) {
    builder.record(n, static_cast<uint16_t>(n * 80 - 5920), n % 4, 0, 10000, 100);
  }
  return {builder.bytes.begin(), builder.bytes.end()};
}

// The device takes the driver's commands on its port 2368; it reports five times a second.
DeviceScript liveDevice() {
  return {kDevice, kCommandPort, kMsopPort, kDifopPort, streamPacket, difopPacket, 200ms, nullptr};
}

class Listener {
 public:
  explicit Listener(const std::string& name) : node_(std::make_shared<rclcpp::Node>(name)) {
    clouds_sub_ = node_->create_subscription<sensor_msgs::msg::PointCloud2>(
        "tervane_point_cloud", 10, [this](sensor_msgs::msg::PointCloud2::SharedPtr) { ++clouds_; });
    loss_sub_ = node_->create_subscription<std_msgs::msg::Int64>(
        "packet_loss", 1000, [this](std_msgs::msg::Int64::SharedPtr total) {
          std::lock_guard<std::mutex> lock(mutex_);
          totals_.push_back(total->data);
        });
    spinner_ = std::thread([this] {
      while (spinning_) {
        rclcpp::spin_some(node_);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Listener() {
    spinning_ = false;
    spinner_.join();
  }

  int clouds() const { return clouds_; }
  bool waitForClouds(int count, std::chrono::seconds limit) const {
    return waitUntil([&] { return clouds_ >= count; }, limit);
  }
  std::vector<int64_t> totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
  }
  bool waitForTotals(size_t count, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return totals().size() >= count; }, limit);
  }
  size_t lossPublishers() const { return loss_sub_->get_publisher_count(); }

  template <typename Done>
  static bool waitUntil(Done done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Subscription<sensor_msgs::msg::PointCloud2>::SharedPtr clouds_sub_;
  rclcpp::Subscription<std_msgs::msg::Int64>::SharedPtr loss_sub_;
  std::atomic<int> clouds_{0};
  mutable std::mutex mutex_;
  std::vector<int64_t> totals_;
  std::atomic<bool> spinning_{true};
  std::thread spinner_;
};

// Collects what a child has printed for `duration` (its output is read only while waiting).
const std::string& outputAfter(ChildProcess& child, std::chrono::milliseconds duration) {
  child.waitForOutput(std::string(1, '\0'), duration);
  return child.output();
}

// Waits until the child's output from `offset` on satisfies `done`.
template <typename Done>
bool waitForOutputFrom(ChildProcess& child, size_t offset, Done done,
                       std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    const std::string& output = outputAfter(child, 50ms);
    if (done(output.size() > offset ? output.substr(offset) : std::string())) return true;
    if (Clock::now() >= end) return false;
  }
}

long residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

struct TimeoutLine {
  std::time_t when;
  int port;
};

// The socket source's timeout lines in `text`, in the driver's form: bold yellow, the local date
// and time without zero padding, the port, the reset. `others` receives every other line.
std::vector<TimeoutLine> timeoutLines(const std::string& text,
                                      std::vector<std::string>* others = nullptr) {
  static const std::regex line(
      "\x1b\\[1m\x1b\\[33m(\\d{4})-([1-9]\\d?)-([1-9]\\d?) ([1-9]?\\d):([1-9]?\\d):([1-9]?\\d) "
      "tervane poll\\(\\) timeout, port: (\\d+)\x1b\\[0m");
  std::vector<TimeoutLine> found;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    const std::string one = text.substr(start, end - start);
    std::smatch m;
    if (!std::regex_match(one, m, line)) {
      if (others) others->push_back(one);
      continue;
    }
    std::tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    local.tm_isdst = -1;
    found.push_back({std::mktime(&local), std::stoi(m[7])});
  }
  return found;
}

size_t countPort(const std::vector<TimeoutLine>& lines, int port) {
  size_t n = 0;
  for (const TimeoutLine& l : lines) n += l.port == port;
  return n;
}

}  // namespace

// While the device is silent both sources report each two-second wait that expired, and nothing
// is published; when it sends again, clouds come again.
TEST(DeviceFaults, SilentDeviceIsReportedOnBothPortsAndDecodingResumes) {
  ScriptedDevice device(liveDevice());
  ASSERT_TRUE(device.bound());
  Listener listener("silence_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForClouds(3, 30s)) << driver.output();
  // A device that sends never lets a wait expire.
  EXPECT_EQ(countPort(timeoutLines(outputAfter(driver, 0ms)), kMsopPort), 0u);

  device.stream(false, false);
  const std::time_t silent_from = std::time(nullptr);
  // A cloud already on its way may still arrive.
  const size_t offset = outputAfter(driver, 500ms).size();
  const int clouds_when_silent = listener.clouds();
  ASSERT_TRUE(waitForOutputFrom(
      driver, offset,
      [](const std::string& text) {
        const auto lines = timeoutLines(text);
        return countPort(lines, kMsopPort) >= 2 && countPort(lines, kDifopPort) >= 2;
      },
      15s))
      << driver.output();
  const std::time_t silent_to = std::time(nullptr);
  EXPECT_EQ(listener.clouds(), clouds_when_silent);

  std::vector<std::string> others;
  const std::string silence = driver.output().substr(offset);
  for (const TimeoutLine& l : timeoutLines(silence, &others)) {
    EXPECT_GE(l.when, silent_from + 1);
    EXPECT_LE(l.when, silent_to + 1);
  }
  EXPECT_TRUE(others.empty()) << "besides the timeout lines: " << others.front();

  device.stream(true, true);
  EXPECT_TRUE(listener.waitForClouds(clouds_when_silent + 3, 30s)) << driver.output();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
}

// The loss total follows the counter as the device sends it: the 2-byte counter of single echo
// takes every backward step as a wrap, so a restart from zero counts as a large gap; the 6-byte
// counter of double echo takes a step back of 65536 or more as no loss. Nothing resets the
// total, not a silence and not a restart.
TEST(DeviceFaults, DeviceRestartCountsLostPacketsByTheCounter) {
  struct Phase {
    const char* what;
    bool silence_before;  // the device falls silent first, long enough for a timeout line
    std::vector<uint64_t> counters;
    std::vector<int64_t> totals;  // published after the probes' total
  };
  struct Case {
    const char* name;
    bool double_echo;
    std::vector<Phase> phases;
  };
  auto run = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> counters;
    for (uint64_t c = from; c <= to; ++c) counters.push_back(c);
    return counters;
  };
  auto join = [](std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"single echo",
       false,
       {
           {"through 65535 to 0", false, join(run(65531, 65535), run(0, 10)), {}},
           {"10 to 13", false, join({13}, run(14, 20)), {2}},
           {"restart from 20 to 0 after a silence", true, run(0, 10), {65517}},
           {"restart from 10 to 5", false, {5}, {131047}},
           {"5 to 7", false, {7}, {131048}},
       }},
      {"double echo",
       true,
       {
           {"through 65535 to 65536", false, run(65531, 65545), {}},
           {"65545 to 65548", false, join({65548}, run(65549, 65560)), {2}},
           {"restart from 65560 to 0 after a silence", true, run(0, 10), {}},
           {"restart from 10 to 5", false, {5}, {65532}},
           {"5 to 7", false, {7}, {65533}},
       }},
  };
  ScriptedDevice device(liveDevice());
  ASSERT_TRUE(device.bound());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener("loss_listener");
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters({"packet_loss:=true"})));
    ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
    auto sendCounter = [&](uint64_t counter) {
      PacketBuilder builder(c.double_echo);
      builder.code(0x00, c.double_echo ? 0x12 : 0x11).counter(counter);
      device.send(kMsopPort, {builder.bytes.begin(), builder.bytes.end()});
      // Spaced so that the socket never fills, even when the driver is slow to be scheduled: a
      // dropped datagram would count as lost.
      std::this_thread::sleep_for(1ms);
    };
    // The start-up read takes the first packet; the next is the first the check sees.
    sendCounter(65400);
    ASSERT_TRUE(driver.waitForOutput(c.double_echo ? "double echo" : "single echo", 20s))
        << driver.output();
    uint64_t counter = 65401;
    sendCounter(counter);
    ASSERT_TRUE(Listener::waitUntil([&] { return listener.lossPublishers() > 0; }, 20s));

    // A total is published only to a subscriber the driver already knows of: one lost packet at
    // a time until a total arrives. It counts every probe.
    int64_t probes = 0;
    while (listener.totals().empty() && probes < 20) {
      counter += 2;
      sendCounter(counter);
      ++probes;
      listener.waitForTotals(1, 1000ms);
    }
    ASSERT_FALSE(listener.totals().empty()) << driver.output();
    EXPECT_EQ(listener.totals().back(), probes);
    // Up to the first phase without a gap.
    while (counter < 65530) sendCounter(++counter);

    std::vector<int64_t> expected = {probes};
    for (const Phase& phase : c.phases) {
      SCOPED_TRACE(phase.what);
      if (phase.silence_before) {
        const size_t offset = driver.output().size();
        ASSERT_TRUE(waitForOutputFrom(
            driver, offset,
            [](const std::string& text) { return countPort(timeoutLines(text), kMsopPort) > 0; },
            10s));
      }
      for (uint64_t value : phase.counters) sendCounter(value);
      for (int64_t total : phase.totals) expected.push_back(probes + total);
    }
    // The last phase ends with a gap, and totals arrive in order: once its total is here, every
    // earlier one is too.
    ASSERT_TRUE(listener.waitForTotals(expected.size(), 10s)) << driver.output();
    std::this_thread::sleep_for(200ms);
    const std::vector<int64_t> totals = listener.totals();
    EXPECT_EQ(
        std::vector<int64_t>(totals.end() - std::min(totals.size(), expected.size()), totals.end()),
        expected);
    EXPECT_EQ(totals.size(), expected.size());
    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
  }
}

// The stored device information stays ready when the device stops sending it, so clouds go on;
// a network command uses it up, and from then on clouds stop and every service refuses until
// device information arrives again.
TEST(DeviceFaults, StoppedDeviceInformationHoldsCloudsAndServicesOnceANetworkCommandUsedItUp) {
  ScriptedDevice device(liveDevice());
  ASSERT_TRUE(device.bound());
  Listener listener("difop_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForClouds(3, 30s)) << driver.output();

  device.stream(true, false);
  const size_t offset = driver.output().size();
  ASSERT_TRUE(waitForOutputFrom(
      driver, offset,
      [](const std::string& text) { return countPort(timeoutLines(text), kDifopPort) > 0; }, 10s))
      << driver.output();
  const int clouds_without_information = listener.clouds();
  EXPECT_TRUE(listener.waitForClouds(clouds_without_information + 3, 10s));

  {
    ChildProcess set({TERVANE_CONFIG, "set_data_port", "2370"});
    ASSERT_EQ(set.waitForExit(30s), 0) << set.output() << driver.output();
    const std::vector<uint8_t> command = device.command(2000ms);
    ASSERT_EQ(command.size(), 1206u);
    EXPECT_EQ(std::vector<uint8_t>(command.begin(), command.begin() + 8),
              (std::vector<uint8_t>{0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA}));
    EXPECT_EQ(command[24] * 256 + command[25], 2370);
  }
  // A cloud already on its way may still arrive.
  std::this_thread::sleep_for(500ms);
  const int clouds_after_command = listener.clouds();
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(listener.clouds(), clouds_after_command) << "clouds while nothing is ready";
  // An operating-mode service and a network one alike.
  for (const std::vector<std::string>& call :
       {std::vector<std::string>{"set_frame_rate", "50"}, {"set_data_port", "2371"}}) {
    SCOPED_TRACE(call[0]);
    const size_t before = driver.output().size();
    ChildProcess set({TERVANE_CONFIG, call[0], call[1]});
    EXPECT_EQ(set.waitForExit(30s), 1) << set.output();
    EXPECT_TRUE(waitForOutputFrom(
        driver, before,
        [](const std::string& text) {
          return text.find(kYellow + "Can not get dev packet! Set failed!" + kReset + "\n") !=
                 std::string::npos;
        },
        5s))
        << driver.output();
    EXPECT_TRUE(device.command(300ms).empty());
  }

  device.stream(true, true);
  EXPECT_TRUE(listener.waitForClouds(clouds_after_command + 3, 30s)) << driver.output();
  ChildProcess set({TERVANE_CONFIG, "set_frame_rate", "50"});
  EXPECT_EQ(set.waitForExit(30s), 0) << set.output() << driver.output();
  const std::vector<uint8_t> command = device.command(2000ms);
  ASSERT_EQ(command.size(), 1206u);
  EXPECT_EQ(command[100], 1);
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
}

// A device that stops marking its frames: the frame being filled stops growing at a bound far
// above any real frame, so the driver's memory stays bounded, and clouds come again once the
// markers do.
TEST(DeviceFaults, FrameMarkersThatStopDoNotGrowTheDriverWithoutBound) {
  ScriptedDevice device(liveDevice());
  ASSERT_TRUE(device.bound());
  Listener listener("unmarked_listener");
  ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, liveParameters()));
  ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port", 20s)) << driver.output();
  device.stream(true, true);
  ASSERT_TRUE(listener.waitForClouds(3, 30s)) << driver.output();
  device.stream(false, true);
  std::this_thread::sleep_for(200ms);
  const long before = residentBytes(driver.pid());

  // Up to 100000 packets, 15 million returns: near 1 GB in the two clouds being filled if
  // nothing stopped them (as many as the socket takes in), 122 MB at the bound.
  device.burst(unmarkedPacket(), 20, 5000ms);  // about 20000 a second
  std::this_thread::sleep_for(500ms);
  const long grown = residentBytes(driver.pid()) - before;
  EXPECT_LT(grown, test_timing::residentBound(250L << 20)) << "grew by " << (grown >> 20) << " MiB";

  const int clouds = listener.clouds();
  device.stream(true, true);
  EXPECT_TRUE(listener.waitForClouds(clouds + 3, 30s)) << driver.output();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
}

// A subscriber that dies without a word must not hold up or end the driver: it goes on
// publishing to the subscriber beside it, and one that comes later receives clouds too.
TEST(DeviceFaults, SubscriberKilledMidStreamLeavesTheDriverPublishing) {
  ChildProcess driver(
      driverCommand(TERVANE_DRIVER_NODE, {std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE}));
  ASSERT_TRUE(driver.waitForOutput("Lidar echo mode: single echo", 20s)) << driver.output();
  const std::regex receiving("tervane_cloud_view: [1-9][0-9]*\\.[0-9] frames/s");
  const auto receives = [&](ChildProcess& view, size_t offset) {
    return waitForOutputFrom(
        view, offset, [&](const std::string& text) { return std::regex_search(text, receiving); },
        30s);
  };
  auto view = [](const std::string& name) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{TERVANE_CLOUD_VIEW, "--frames", "100000", "--timeout", "60",
                                 "--output", testing::TempDir() + name});
  };
  auto killed = view("killed_view");
  ASSERT_TRUE(receives(*killed, 0)) << killed->output() << driver.output();
  auto beside = view("beside_view");
  ASSERT_TRUE(receives(*beside, 0)) << beside->output() << driver.output();

  killed->signal(SIGKILL);
  EXPECT_EQ(killed->waitForExit(10s), 128 + SIGKILL);
  const size_t offset = outputAfter(*beside, 0ms).size();
  EXPECT_TRUE(receives(*beside, offset)) << beside->output() << driver.output();
  // The viewer started again at once, as a user restarts a crashed one: it may take the dead
  // one's place in shared memory, and must still receive.
  auto restarted = view("restarted_view");
  EXPECT_TRUE(receives(*restarted, 0)) << restarted->output() << driver.output();
  restarted->signal(SIGKILL);
  EXPECT_EQ(restarted->waitForExit(10s), 128 + SIGKILL);
  {
    Listener listener("after_the_kill");
    EXPECT_TRUE(listener.waitForClouds(5, 30s)) << driver.output();
  }
  beside->signal(SIGKILL);
  EXPECT_EQ(beside->waitForExit(10s), 128 + SIGKILL);
  Listener listener("after_both_kills");
  EXPECT_TRUE(listener.waitForClouds(5, 30s)) << driver.output();

  EXPECT_EQ(driver.output().find("failed to publish"), std::string::npos) << driver.output();
  driver.signal(SIGINT);
  EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
}

// A capture cut inside a record: the driver replays every whole record before the cut. With
// read_once false it starts the file again, which the counter shows: the loss check sees the
// counter step back from the last whole record to the first. With read_once it reports the end
// and stays up without racing through the end of the file.
TEST(DeviceFaults, CaptureCutInsideARecordIsReplayedUpToTheCut) {
  constexpr int kDataPackets = 40;
  struct Case {
    const char* name;
    size_t cut_into_last;  // bytes of the last record that are kept
  };
  const Case cases[] = {{"cut inside the last frame", 16 + 600}, {"cut inside the last header", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> difop = difopPacket();
    std::vector<pcap_records::Record> records = {{"192.168.1.200", 2369, difop}};
    for (int i = 0; i < kDataPackets; ++i) {
      records.push_back({"192.168.1.200", 2368, streamPacket(static_cast<uint64_t>(i))});
    }
    const std::string path = testing::TempDir() + "cut_capture.pcap";
    pcap_records::write(path, records);
    const size_t record = 16 + 1248;
    std::filesystem::resize_file(path, 24 + kDataPackets * record + c.cut_into_last);

    // Counters 0 to 38 are whole: each replay steps back from 38 to 0, 65497 lost by the count.
    {
      Listener listener("cut_listener");
      ChildProcess driver(driverCommand(
          TERVANE_DRIVER_NODE, {"pcap:=" + path, "packet_rate:=400.0", "packet_loss:=true"}));
      ASSERT_TRUE(listener.waitForTotals(3, 30s)) << driver.output();
      const std::vector<int64_t> totals = listener.totals();
      EXPECT_EQ(totals.front() % 65497, 0) << totals.front();
      for (size_t i = 1; i < totals.size(); ++i) EXPECT_EQ(totals[i] - totals[i - 1], 65497);
      EXPECT_NE(driver.output().find("replaying tervane dump file"), std::string::npos);
      driver.signal(SIGINT);
      EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
    }
    {
      ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE,
                                        {"pcap:=" + path, "read_fast:=true", "read_once:=true"}));
      ASSERT_TRUE(driver.waitForOutput("end of file reached -- done reading.", 30s))
          << driver.output();
      const size_t ends_before = driver.count("end of file reached -- done reading.");
      outputAfter(driver, 2000ms);
      // The acquisition loop rests between its calls once the replay is over: a handful of
      // lines in two seconds (stretched like every wait in a slower, instrumented run), not
      // thousands.
      const size_t ends = driver.count("end of file reached -- done reading.") - ends_before;
      EXPECT_GE(ends, 5u);
      EXPECT_LE(ends, 40u * test_timing::scale());
      EXPECT_EQ(driver.output().find("replaying tervane dump file"), std::string::npos);
      driver.signal(SIGINT);
      EXPECT_EQ(driver.waitForExit(15s), 0) << driver.output();
    }
  }
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  rclcpp::init(argc, argv);
  const int result = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return result;
}
