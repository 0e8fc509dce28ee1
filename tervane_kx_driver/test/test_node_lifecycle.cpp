// The driver as a process across its life: services answered while start-up still waits for
// the device, a start refused because another program holds the ports or the command line is
// malformed, and the end on a stop signal in every state. The device is played on a loopback
// address with real UDP sockets and the services are called with the configuration tool, so
// this process has no DDS participant of its own and the private /dev/shm of its namespace (see
// run_isolated.sh) holds only what the driver and the tool make.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "scripted_device.hpp"
#include "tervane_driver/sim/packets.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tervane_driver::testing::PacketBuilder;
namespace sim = tervane_driver::sim;

namespace {

constexpr const char* kDevice = "127.0.0.91";
constexpr uint16_t kMsopPort = 25681;
constexpr uint16_t kDifopPort = 25682;
constexpr int kPacketsPerFrame = 20;

const std::string kRed = "\033[1m\033[31m";
const std::string kYellow = "\033[1m\033[33m";
const std::string kReset = "\033[0m";
const std::string kStarted = "Lidar echo mode: single echo";
const std::string kListed = "Opening UDP socket difop port: " + std::to_string(kDifopPort);
const std::string kTimeoutLine = " tervane poll() timeout, port: ";

std::vector<std::string> liveParameters() {
  return {std::string("device_ip:=") + kDevice, "msop_port:=" + std::to_string(kMsopPort),
          "difop_port:=" + std::to_string(kDifopPort)};
}

std::vector<std::string> driver(const std::vector<std::string>& parameters = liveParameters()) {
  return driverCommand(TERVANE_DRIVER_NODE, parameters);
}

// Data packet `index`: a frame marker every kPacketsPerFrame packets, returns at 10 m otherwise;
// the device corrects its own distortion.
std::vector<uint8_t> dataPacket(uint64_t index) {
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

// Plays the device: takes commands on its port 2368 and applies them to its settings. While it
// reports, device information goes out ten times a second; data (about 1000 packets a second)
// only while it is not in standby and data is on.
class Device {
 public:
  explicit Device(bool reporting, bool data, bool standby = false) {
    settings_.device_ip = {{127, 0, 0, 91}};
    settings_.destination_ip = {{127, 0, 0, 1}};
    settings_.msop_port = kMsopPort;
    settings_.difop_port = kDifopPort;
    settings_.standby = standby;
    data_ = data;
    device_.stream(data, reporting);
  }
  bool bound() const { return device_.bound(); }

  void report(bool on) { device_.streamDeviceInfo(on); }
  void sendData(bool on) {
    data_ = on;
    device_.streamData(on);
  }
  bool sendingData() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_ && !settings_.standby;
  }

  size_t commandCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
  }
  std::vector<sim::Packet> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Waits until more than `count` commands have arrived.
  bool waitForCommandsAbove(size_t count, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + test_timing::scaled(limit);
    while (commandCount() <= count) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  // Before each step of the streams: the commands that came, and whether data may go out.
  bool takeCommands() {
    sim::Packet command{};
    std::lock_guard<std::mutex> lock(mutex_);
    while (recv(device_.fd(), command.data(), command.size(), MSG_DONTWAIT) ==
           static_cast<ssize_t>(command.size())) {
      commands_.push_back(command);
      if (sim::hasCommandHeader(command.data(), command.size())) {
        sim::applyCommand(command, settings_);
      }
    }
    return !settings_.standby;
  }
  std::vector<uint8_t> deviceInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    const sim::Packet report = sim::buildDeviceInfo(settings_);
    return {report.begin(), report.end()};
  }

  std::mutex mutex_;
  sim::DeviceSettings settings_;
  std::vector<sim::Packet> commands_;
  std::atomic<bool> data_{false};
  // Last, so that its thread ends before the settings it reads go.
  ScriptedDevice device_{{kDevice, sim::kCommandPort, kMsopPort, kDifopPort, dataPacket,
                          [this] { return deviceInfo(); }, 100ms,
                          [this] { return takeCommands(); }}};
};

// The configuration tool's exit status: 0 result true, 1 false, 2 no service or no answer.
struct ToolCall {
  int status;
  double seconds;  // from the start of the tool to its end
  std::string output;
};

ToolCall callService(const std::vector<std::string>& call) {
  std::vector<std::string> args = {TERVANE_CONFIG, "--timeout", "5"};
  args.insert(args.end(), call.begin(), call.end());
  const auto start = Clock::now();
  ChildProcess tool(args);
  const int status = tool.waitForExit(30s);
  return {status, std::chrono::duration<double>(Clock::now() - start).count(), tool.output()};
}

// Files in this namespace's private /dev/shm.
std::vector<std::string> sharedMemoryFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    files.push_back(entry.path().filename().string());
  }
  return files;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

}  // namespace

// A call made while start-up still waits for the first data packet is carried out at once, by
// the usual rules: refused while no device information has come, built and sent once it has.
// None is carried out again, or for the first time, once data begins.
TEST(ServicesDuringStartUp, AreAnsweredAtOnceAndNeverRunLater) {
  struct Case {
    const char* name;
    bool reporting;  // device information arrives while start-up waits
    std::vector<std::string> call;
    int status;          // of the configuration tool
    int command_offset;  // byte of the command sent and its value; -1: nothing is sent
    int command_value;
    std::string driver_line;
  };
  const Case cases[] = {
      {"frame rate, device information arriving",
       true,
       {"set_frame_rate", "50"},
       0,
       100,
       1,
       "Set successfully! Current lidar 50 percent frame rate"},
      {"data port, device information arriving",
       true,
       {"set_data_port", "2380"},
       0,
       24,
       0x09,
       "Set successfully! Current lidar MSOP port:2380"},
      {"frame rate, nothing arriving",
       false,
       {"set_frame_rate", "50"},
       1,
       -1,
       0,
       kYellow + "Can not get dev packet! Set failed!" + kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(c.reporting, false);
    ASSERT_TRUE(device.bound());
    ChildProcess node(driver());
    ASSERT_TRUE(node.waitForOutput(kListed, 20s)) << node.output();
    if (c.reporting) std::this_thread::sleep_for(300ms);

    const ToolCall call = callService(c.call);
    EXPECT_EQ(call.status, c.status) << call.output << node.output();
    EXPECT_TRUE(node.waitForOutput(c.driver_line, 2s)) << node.output();
    if (c.command_offset >= 0) {
      // Sent while the caller waited, not later.
      ASSERT_EQ(device.commandCount(), 1u);
      EXPECT_EQ(device.commands()[0][c.command_offset], c.command_value);
    } else {
      EXPECT_EQ(device.commandCount(), 0u);
    }
    EXPECT_EQ(node.output().find(kStarted), std::string::npos) << "started without data?";

    // Data begins: start-up completes and nothing that was asked before is carried out now.
    device.report(true);
    device.sendData(true);
    ASSERT_TRUE(node.waitForOutput(kStarted, 10s)) << node.output();
    const size_t commands = device.commandCount();
    EXPECT_FALSE(device.waitForCommandsAbove(commands, 1500ms))
        << "a command after start-up completed";
    EXPECT_EQ(commands, c.command_offset >= 0 ? 1u : 0u);
    node.signal(SIGINT);
    EXPECT_EQ(node.waitForExit(10s), 0) << node.output();
  }
}

// A device in standby reports but sends no data, so start-up would wait for ever; the service
// that wakes it has to be answered during that wait.
TEST(ServicesDuringStartUp, StandbyDeviceIsWokenAndStartUpCompletes) {
  Device device(true, true, /*standby=*/true);
  ASSERT_TRUE(device.bound());
  ChildProcess node(driver());
  ASSERT_TRUE(node.waitForOutput(kListed, 20s)) << node.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(device.sendingData());

  const ToolCall call = callService({"set_standby_mode", "0"});
  EXPECT_EQ(call.status, 0) << call.output << node.output();
  ASSERT_EQ(device.commandCount(), 1u);
  EXPECT_EQ(device.commands()[0][101], 0);
  EXPECT_TRUE(device.sendingData());
  EXPECT_TRUE(node.waitForOutput(kStarted, 10s)) << node.output();
  node.signal(SIGINT);
  EXPECT_EQ(node.waitForExit(10s), 0) << node.output();
}

// A stop signal in any state ends the process within 0.2 s with exit status 0 and nothing more
// on the console from a wait that was under way, and the DDS participant takes its shared-memory
// files with it. A second signal right after the first does not cut that end short.
TEST(StopSignals, EndTheProcessAtOnceCleanlyInEveryState) {
  enum class State { kStartUpWait, kReplay, kLive, kServiceRunning };
  struct StateCase {
    const char* name;
    State state;
  };
  struct Signals {
    const char* name;
    std::vector<int> signals;
  };
  const StateCase states[] = {
      {"start-up waiting for a silent device", State::kStartUpWait},
      {"replaying a capture", State::kReplay},
      {"running live", State::kLive},
      {"a service call under way", State::kServiceRunning},
  };
  const Signals sequences[] = {
      {"SIGINT", {SIGINT}},
      {"SIGTERM", {SIGTERM}},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM}},
      {"SIGINT then SIGHUP", {SIGINT, SIGHUP}},
  };
  const auto bound = test_timing::scaled(200ms);
  for (const StateCase& s : states) {
    for (const Signals& q : sequences) {
      SCOPED_TRACE(std::string(s.name) + ", " + q.name);
      ASSERT_EQ(joined(sharedMemoryFiles()), "") << "left by an earlier case";
      const bool live = s.state == State::kLive || s.state == State::kServiceRunning;
      Device device(live, live);
      ASSERT_TRUE(device.bound());
      ChildProcess node(s.state == State::kReplay
                            ? driver({std::string("pcap:=") + TERVANE_SAMPLE_CAPTURE})
                            : driver());
      std::unique_ptr<ChildProcess> tool;
      switch (s.state) {
        case State::kStartUpWait:
          ASSERT_TRUE(node.waitForOutput(kListed, 20s)) << node.output();
          // Into the first wait of each source, which a silent device lets run out.
          std::this_thread::sleep_for(500ms);
          break;
        case State::kReplay:
        case State::kLive:
          ASSERT_TRUE(node.waitForOutput(kStarted, 20s)) << node.output();
          std::this_thread::sleep_for(500ms);
          break;
        case State::kServiceRunning:
          ASSERT_TRUE(node.waitForOutput(kStarted, 20s)) << node.output();
          // Device information has come (ten reports a second), so the call is carried out.
          std::this_thread::sleep_for(300ms);
          tool = std::make_unique<ChildProcess>(
              std::vector<std::string>{TERVANE_CONFIG, "--timeout", "5", "set_frame_rate", "50"});
          // The handler has sent its command and is about to print and answer.
          ASSERT_TRUE(device.waitForCommandsAbove(0, 20s)) << tool->output() << node.output();
          break;
      }
      const size_t before = node.output().size();
      const auto start = Clock::now();
      for (const int signal : q.signals) node.signal(signal);
      const int status = node.waitForExit(10s);
      const auto took = Clock::now() - start;
      EXPECT_EQ(status, 0) << node.output();
      EXPECT_LE(took, bound) << std::chrono::duration<double>(took).count() << " s";
      const std::string after = node.output().substr(before);
      EXPECT_EQ(after.find(kTimeoutLine), std::string::npos) << after;
      if (tool) tool->waitForExit(20s);
      EXPECT_EQ(joined(sharedMemoryFiles()), "") << "left in /dev/shm";
    }
  }
}

// A second driver for the same ports must not share them: it cannot bind, says so and does not
// start, and the first one keeps receiving the device's packets.
TEST(PortsHeldElsewhere, SecondDriverOnTheSamePortsFailsAndTheFirstKeepsReceiving) {
  Device device(false, false);
  ASSERT_TRUE(device.bound());
  ChildProcess first(driver());
  ASSERT_TRUE(first.waitForOutput(kListed, 20s)) << first.output();

  ChildProcess second(driver());
  EXPECT_EQ(second.waitForExit(20s), 1) << second.output();
  EXPECT_NE(second.output().find("bind: Address already in use\n"), std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find(
                kRed + "Cannot open UDP socket msop port: " + std::to_string(kMsopPort) + kReset),
            std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("cannot initialize tervane driver."), std::string::npos);
  EXPECT_EQ(second.output().find(kStarted), std::string::npos);

  // The device's data reach the first driver, which completes its start.
  device.report(true);
  device.sendData(true);
  EXPECT_TRUE(first.waitForOutput(kStarted, 10s)) << first.output();
  first.signal(SIGINT);
  EXPECT_EQ(first.waitForExit(10s), 0) << first.output();
}

// The same for a socket of any other program that holds one of the ports, also with address
// reuse set, and for the device-information port alone.
TEST(PortsHeldElsewhere, AnyHeldPortEndsTheStartWithTheBindError) {
  struct Case {
    const char* name;
    uint16_t port;
    bool reuse;
    std::string line;
  };
  const Case cases[] = {
      {"data port", kMsopPort, false, "Cannot open UDP socket msop port: "},
      {"data port, held with address reuse", kMsopPort, true, "Cannot open UDP socket msop port: "},
      {"device-information port", kDifopPort, false, "Cannot open UDP socket difop port: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    if (c.reuse) setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in local = udp_peer::address("127.0.0.1", c.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    ChildProcess node(driver());
    EXPECT_EQ(node.waitForExit(20s), 1) << node.output();
    EXPECT_NE(node.output().find("bind: Address already in use\n"), std::string::npos)
        << node.output();
    EXPECT_NE(node.output().find(kRed + c.line + std::to_string(c.port) + kReset),
              std::string::npos)
        << node.output();
    close(holder);
  }
}

// A command line or parameter file the runtime cannot take is the user's mistake: one red line
// that says what is wrong, and exit status 1, not an abort with a core dump.
TEST(MalformedCommandLine, EndsWithOneRedLineAndStatusOne) {
  const std::string bad_yaml = testing::TempDir() + "lifecycle_bad.yaml";
  std::ofstream(bad_yaml) << "tervane_node:\n  ros__parameters:\n    msop_port: [2368\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string fragment;  // of the line
  };
  const Case cases[] = {
      {"unknown flag", {"--ros-args", "--bogus"}, "--bogus"},
      {"parameter without a value", {"--ros-args", "-p", "msop_port:="}, "msop_port:="},
      {"parameter file with a syntax error", {"--ros-args", "--params-file", bad_yaml}, bad_yaml},
      {"invalid topic name", {"--ros-args", "-p", "topic_name:=bad topic"}, "topic"},
      {"topic name starting with a digit", {"--ros-args", "-p", "topic_name:=9points"}, "topic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {TERVANE_DRIVER_NODE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess node(args);
    EXPECT_EQ(node.waitForExit(20s), 1) << node.output();
    const std::string& output = node.output();
    // The driver's one red line ends the output. Before it, only the middleware's own log lines
    // may come (rcl on a ROS 2 distro logs the error it then throws).
    ASSERT_GE(output.size(), kReset.size() + 1);
    EXPECT_EQ(output.substr(output.size() - kReset.size() - 1), kReset + "\n") << output;
    const std::size_t last_line = output.rfind('\n', output.size() - 2) + 1;
    EXPECT_EQ(output.compare(last_line, kRed.size(), kRed), 0) << output;
    EXPECT_EQ(output.find(kRed), last_line) << "more than one red line: " << output;
    for (std::size_t at = 0; at < last_line; at = output.find('\n', at) + 1) {
      EXPECT_EQ(output.compare(at, 1, "["), 0) << "not a log line before the red one: " << output;
    }
    EXPECT_NE(output.find(c.fragment, last_line), std::string::npos) << output;
  }
}
