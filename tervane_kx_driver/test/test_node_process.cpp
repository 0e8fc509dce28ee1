// The driver as a process: how it starts, refuses to start, and ends. Runs in
// a network namespace of its own (see CMakeLists.txt), where the device
// address is a loopback one and the default ports are free.
#include <gtest/gtest.h>
#include <rmw/rmw.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "packet_builder.hpp"
#include "pcap_records.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kRed = "\033[1m\033[31m";
constexpr const char* kDevice = "192.168.1.200";

std::vector<uint8_t> dataPacket(uint8_t echo_code) {
  std::vector<uint8_t> packet(1206, 0);
  packet[1205] = echo_code;
  return packet;
}

std::vector<uint8_t> difopPacket() { return tervane_driver::testing::DeviceInfoBuilder().vector(); }

// A capture of one device: device-information and data packets.
std::string writeCapture(const std::string& name, uint8_t echo_code, int data_packets) {
  const std::string path = testing::TempDir() + name;
  std::vector<pcap_records::Record> records = {{kDevice, 2369, difopPacket()}};
  for (int i = 0; i < data_packets; ++i) {
    records.push_back({kDevice, 2368, dataPacket(echo_code)});
  }
  pcap_records::write(path, records);
  return path;
}

// Local UDP ports with a socket bound in this network namespace.
std::set<unsigned> boundUdpPorts() {
  std::set<unsigned> ports;
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The shared-memory segments a process has mapped. Port files are left out:
// /dev/shm is not private to a network namespace, so a participant of another
// namespace may be using the same port file.
std::set<std::string> sharedMemoryOf(pid_t pid) {
  std::set<std::string> files;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto at = line.find("/dev/shm/");
    if (at != std::string::npos && line.find("/dev/shm/fastrtps_port", at) == std::string::npos) {
      files.insert(line.substr(at));
    }
  }
  return files;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether the driver started from here maps Fast-DDS's shared-memory segments: it runs
// on the middleware this process would (ROS 2 picks it from RMW_IMPLEMENTATION, which
// the child inherits), and only Fast-DDS, with its shared-memory transport on by
// default, puts segments of its own in /dev/shm that it removes when it closes.
bool middlewareMapsFastDdsSegments() {
  const std::string middleware = rmw_get_implementation_identifier();
  return middleware.rfind("rmw_fastrtps", 0) == 0;
}

}  // namespace

TEST(NodeProcess, InterruptEndsAtOnceWithZeroFromWaitingAndFromRunning) {
  struct Case {
    const char* name;
    std::vector<std::string> parameters;
    const char* ready;  // output that shows the state is reached
    bool receives_udp;
  };
  const std::string capture = writeCapture("interrupt.pcap", 0x11, 50);
  const Case cases[] = {
      {"waiting for the first data packet", {}, "Opening UDP socket difop port: 2369", true},
      {"replaying a capture", {"pcap:=" + capture}, "Lidar echo mode: single echo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, c.parameters));
    ASSERT_TRUE(driver.waitForOutput(c.ready, 20s)) << driver.output();

    const std::set<unsigned> ports = boundUdpPorts();
    EXPECT_EQ(ports.count(2368), c.receives_udp ? 1u : 0u);
    EXPECT_EQ(ports.count(2369), c.receives_udp ? 1u : 0u);

    // Segments of other middleware may belong to a daemon and outlive the driver.
    const bool fast_dds = middlewareMapsFastDdsSegments();
    const std::set<std::string> shared =
        fast_dds ? sharedMemoryOf(driver.pid()) : std::set<std::string>();
    if (fast_dds) {
      EXPECT_FALSE(shared.empty()) << "the participant maps no shared memory at all?";
    }

    driver.signal(SIGINT);
    EXPECT_EQ(driver.waitForExit(10s), 0) << driver.output();
    for (const std::string& file : shared) {
      EXPECT_FALSE(exists(file)) << file << " left behind";
    }
  }
}

TEST(NodeProcess, BadLaunchValuesEndTheStartWithOneClearLine) {
  struct Case {
    std::string parameter;
    std::string line;
  };
  const Case cases[] = {
      {"device_ip:=192.168.1",
       "Invalid value of parameter device_ip: \"192.168.1\" (expected empty or a dotted IPv4 "
       "address)"},
      {"device_ip:=192.168.1.2 or host 10.0.0.1",
       "Invalid value of parameter device_ip: \"192.168.1.2 or host 10.0.0.1\""},
      {"msop_port:=70000", "Invalid value of parameter msop_port: 70000 (expected 0 to 65535)"},
      {"difop_port:=-1", "Invalid value of parameter difop_port: -1 (expected 0 to 65535)"},
      {"difop_port:=4294969665", "Invalid value of parameter difop_port: 4294969665"},
      // Narrowed to 32 bits, 4294967236 would be -60.
      {"scan_start_angle:=4294967236",
       "Invalid value of parameter scan_start_angle: 4294967236 (expected -2147483648 to "
       "2147483647)"},
      {"scan_end_angle:=-2147483649", "Invalid value of parameter scan_end_angle: -2147483649 "},
      // Each of these stalled the replay or ran it flat out, live mode waited regardless.
      {"packet_rate:=0.0",
       "Invalid value of parameter packet_rate: 0 (expected a finite number of at least 1 packet "
       "per second)"},
      {"packet_rate:=-1.0", "Invalid value of parameter packet_rate: -1 "},
      {"packet_rate:=.nan", "Invalid value of parameter packet_rate: nan "},
      {"packet_rate:=.inf", "Invalid value of parameter packet_rate: inf "},
      {"packet_rate:=-.inf", "Invalid value of parameter packet_rate: -inf "},
      {"packet_rate:=1e-300", "Invalid value of parameter packet_rate: 1e-300 "},
      {"packet_rate:=0.5", "Invalid value of parameter packet_rate: 0.5 "},
      {"msop_port:=abc", "Parameter msop_port must be an integer."},
      {"msop_port:=2368.0", "Parameter msop_port must be an integer."},
      {"packet_rate:=100", "Parameter packet_rate must be a double."},
      {"add_multicast:=1", "Parameter add_multicast must be a bool."},
      {"frame_id:=5", "Parameter frame_id must be a string."},
      {"repeat_delay:=true", "Parameter repeat_delay must be a double."},
      {"publish_packets:=1", "Parameter publish_packets must be a bool."},
      {"packets_topic:=5", "Parameter packets_topic must be a string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, {c.parameter}));
    EXPECT_EQ(driver.waitForExit(20s), 1) << driver.output();
    EXPECT_NE(driver.output().find(kRed + c.line), std::string::npos) << driver.output();
    EXPECT_NE(driver.output().find("cannot initialize tervane driver."), std::string::npos);
    // Refused before anything is opened or printed.
    EXPECT_EQ(driver.output().find("KX3300 ROS2 driver version"), std::string::npos);
    EXPECT_EQ(driver.output().find("terminate called"), std::string::npos);
  }
}

// The device-information thread is still waiting when the start fails; the
// node must stop it rather than hang in its destructor.
TEST(NodeProcess, FailedStartEndsWithOneWhileTheDeviceInformationThreadWaits) {
  const std::string refused = writeCapture("refused_echo.pcap", 0x03, 1);
  {
    SCOPED_TRACE("capture with a refused echo code");
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, {"pcap:=" + refused}));
    EXPECT_EQ(driver.waitForExit(20s), 1) << driver.output();
    EXPECT_NE(driver.output().find(kRed + "Cannot to obtain lidar configuration..."),
              std::string::npos)
        << driver.output();
    EXPECT_NE(driver.output().find("cannot initialize tervane driver."), std::string::npos);
  }
  {
    SCOPED_TRACE("missing capture file");
    ChildProcess driver(
        driverCommand(TERVANE_DRIVER_NODE, {"pcap:=" + testing::TempDir() + "none.pcap"}));
    EXPECT_EQ(driver.waitForExit(20s), 1) << driver.output();
    EXPECT_NE(driver.output().find("Cannot to obtain lidar configuration..."), std::string::npos);
  }
  {
    SCOPED_TRACE("live device with a refused echo code");
    ChildProcess driver(driverCommand(TERVANE_DRIVER_NODE, {"device_ip:=127.0.0.5"}));
    ASSERT_TRUE(driver.waitForOutput("Opening UDP socket difop port: 2369", 20s))
        << driver.output();
    udp_peer::send("127.0.0.5", "127.0.0.1", 2368, dataPacket(0x21));
    EXPECT_EQ(driver.waitForExit(20s), 1) << driver.output();
    EXPECT_NE(driver.output().find("Cannot to obtain lidar configuration..."), std::string::npos);
  }
}
