// The nine configuration services on a real node: a socket plays the device on 127.0.0.71,
// sending device-information packets to the node and receiving the command datagrams on port
// 2368. Handlers are called directly and, for one service of each kind, from a client process
// through ROS.
//
// Runs in a network namespace of its own (see CMakeLists.txt).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "node_test_peer.hpp"
#include "packet_builder.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tervane_driver/config_command.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "udp_peer.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the client
// process runs with the same environment, including the ROS settings that let it find the node.
extern char** environ;

namespace {

using tervane_driver::internals;
using tervane_driver::tervaneDriver;
using Packet = std::array<std::uint8_t, 1206>;
namespace srv = tervane_kx_driver::srv;
namespace cfg = tervane_driver::config;

constexpr const char* kDeviceAddress = "127.0.0.71";
constexpr int kMsopPort = 27301;
constexpr int kDifopPort = 27302;

// Terminal escape sequences: bold first, then the colour. line() adds the reset at the end, and
// the tests compare these sequences along with the words.
const std::string kRed = "\033[1m\033[31m";
const std::string kYellow = "\033[1m\033[33m";
const std::string kGreen = "\033[1m\033[32m";
const std::string kCyan = "\033[1m\033[36m";
const std::string kWhite = "\033[1m\033[37m";

std::string line(const std::string& colour, const std::string& text) {
  return colour + text + "\033[0m";
}

const std::string kSeparator = line(kGreen, std::string(60, '-'));
// The same words in two colours. By the table below, the time service prints them in red and the
// other eight services in yellow.
const std::string kNotReadyYellow = line(kYellow, "Can not get dev packet! Set failed!");
const std::string kNotReadyRed = line(kRed, "Can not get dev packet! Set failed!");
// This and the next text differ in the final full stop alone. The tests compare whole lines, so
// which check refused a request can be told from which of the two is printed.
const std::string kError = line(kRed, "Parameter error, please check the input parameters");
const std::string kErrorStop = line(kRed, "Parameter error, please check the input parameters.");
const std::string kLaunchAdvice =
    line(kGreen, "Please modify the corresponding parameters in the launch file");
const std::string kTimeStart = line(kWhite, "Start to modify lidar time service mode");

// What the device reported: recognisable bytes everywhere, its address 192.168.1.200, the
// host 192.168.1.102, ports 2368 and 2369, GPS time, correction on, invalid data sent,
// standard frame rate, normal operation.
Packet storedPacket() {
  return tervane_driver::testing::DeviceInfoBuilder()
      .pattern(13, 5)
      .deviceIp({192, 168, 1, 200})
      .destinationIp({192, 168, 1, 102})
      .ports(2368, 2369)
      .set(cfg::kTimeSourceOffset, {0, 1})  // GPS time, correction on
      .set(cfg::kInvalidDataOffset, {0x00})
      .set(cfg::kFrameRateOffset, {0, 0})  // standard frame rate, normal operation
      .bytes;
}

// Plays the device: sends device-information packets to the node from its own address and
// receives the commands on port 2368.
class DeviceStandIn {
 public:
  // One socket serves both directions. Being bound to the device address, it also gives outgoing
  // packets that sender address, which the node compares with its `device_ip`.
  DeviceStandIn() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2368);
    ::inet_pton(AF_INET, kDeviceAddress, &a.sin_addr);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~DeviceStandIn() { ::close(fd_); }
  bool bound() const { return bound_; }

  // Goes out through the bound socket, so the node sees the device address and port 2368 as the
  // sender.
  void sendDifop(const Packet& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDifopPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // The next command within `timeout_ms`; empty when none came.
  std::vector<std::uint8_t> receive(int timeout_ms = 2000) {
    return udp_peer::nextDatagram(fd_, timeout_ms);
  }
  // Costs 150 ms when nothing arrives. A datagram that does arrive is taken from the socket, so it
  // cannot be examined afterwards.
  bool nothingReceived() { return receive(150).empty(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The overrides carry the ports and the device address, so the parameters are loaded before
// createRosIO(). The checks are EXPECT because a fatal assertion cannot be used in a function that
// returns a value; after a failure the node is returned all the same.
std::shared_ptr<tervaneDriver> makeNode(const std::string& device_ip = kDeviceAddress) {
  rclcpp::NodeOptions options;
  options.parameter_overrides({
      rclcpp::Parameter("device_ip", device_ip),
      rclcpp::Parameter("msop_port", kMsopPort),
      rclcpp::Parameter("difop_port", kDifopPort),
      rclcpp::Parameter("output_time_source", false),
  });
  auto node = std::make_shared<tervaneDriver>(options);
  EXPECT_TRUE(node->loadParameters());
  EXPECT_TRUE(node->createRosIO());
  return node;
}

// The handler's console lines; the packet sources' wait reports are not the handler's.
std::vector<std::string> lines(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  for (std::string l; std::getline(in, l);) {
    // The capture takes the standard output of the whole process, so reports from background
    // threads can land between the handler's lines.
    if (l.find("poll() timeout, port:") == std::string::npos) out.push_back(l);
  }
  return out;
}

// Comparing one string shows the full output on a mismatch. Each line gets its own newline, so
// text split differently over the lines still counts as different.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// Runs `call` and returns its result and the lines it printed.
std::pair<bool, std::vector<std::string>> captured(const std::function<bool()>& call) {
  // The capture covers just the call itself. gtest allows one stdout capture at a time, so calls
  // to this helper must not be nested.
  testing::internal::CaptureStdout();
  const bool result = call();
  return {result, lines(testing::internal::GetCapturedStdout())};
}

// Srv appears here only inside nested type names, from which the compiler cannot deduce it. That
// is why the helpers below spell out direct<srv::...>.
template <typename Srv>
using Handler = bool (tervaneDriver::*)(std::shared_ptr<typename Srv::Request>,
                                        std::shared_ptr<typename Srv::Response>);

// Calls a handler directly and returns the response's result.
template <typename Srv>
std::function<bool(tervaneDriver&)> direct(Handler<Srv> handler,
                                           std::function<void(typename Srv::Request&)> fill) {
  // The handler and the fill function are captured by value and the node is a parameter. A call
  // can therefore sit in a table and be run later, on whichever node exists by then.
  return [handler, fill](tervaneDriver& node) {
    auto request = std::make_shared<typename Srv::Request>();
    auto response = std::make_shared<typename Srv::Response>();
    response->result = true;  // a handler must answer, whatever the default
    fill(*request);
    (node.*handler)(request, response);
    return static_cast<bool>(response->result);
  };
}

// The helpers from here on build a call without making it. Their arguments are captured by value
// because they are gone by the time the call runs.
auto dataIp(std::string a) {
  return direct<srv::DataIp>(&tervaneDriver::setDataIp, [a](auto& r) { r.data_ip = a; });
}
auto destinationIp(std::string a) {
  return direct<srv::DestinationIp>(&tervaneDriver::setDestinationIp,
                                    [a](auto& r) { r.destination_ip = a; });
}
auto dataPort(int32_t p) {
  return direct<srv::DataPort>(&tervaneDriver::setDataPort, [p](auto& r) { r.data_port = p; });
}
auto devPort(int32_t p) {
  return direct<srv::DevPort>(&tervaneDriver::setDevPort, [p](auto& r) { r.dev_port = p; });
}
auto timeService(std::string mode, std::string ntp) {
  return direct<srv::TimeService>(&tervaneDriver::setTimeService, [mode, ntp](auto& r) {
    r.time_service_mode = mode;
    r.ntp_ip = ntp;
  });
}
auto frameRate(int32_t v) {
  return direct<srv::FrameRate>(&tervaneDriver::setFrameRate, [v](auto& r) { r.frame_rate = v; });
}
auto invalidData(int32_t v) {
  return direct<srv::InvalidData>(&tervaneDriver::setInvalidData,
                                  [v](auto& r) { r.invalid_data = v; });
}
auto standbyMode(int8_t v) {
  return direct<srv::StandbyMode>(&tervaneDriver::setStandbyMode,
                                  [v](auto& r) { r.standby_mode = v; });
}
auto angleCorrection(int8_t v) {
  return direct<srv::AngleDistortionCorrection>(
      &tervaneDriver::setAngleDistortionCorrection,
      [v](auto& r) { r.angle_distortion_correction = v; });
}

using Fields = std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>>;

// The command is the stored packet with the command header and `fields` written over it.
void expectCommand(const std::vector<std::uint8_t>& got, const Packet& stored,
                   const Fields& fields) {
  // In a helper a failed ASSERT leaves the helper, not the test. It is needed here because the
  // loop below indexes `got` up to the full packet size.
  ASSERT_EQ(got.size(), 1206u);
  Packet expected = stored;
  // The expected header is spelled out instead of taken from the driver's own function, so an
  // error in that function would show.
  const std::uint8_t header[] = {0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA};
  std::memcpy(expected.data(), header, 8);
  for (const auto& [offset, bytes] : fields) {
    std::memcpy(expected.data() + offset, bytes.data(), bytes.size());
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The casts print numbers in a failure message instead of characters.
    EXPECT_EQ(int(got[i]), int(expected[i])) << "byte " << i;
  }
}

class ConfigServices : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.bound());
    node = makeNode();
  }
  void TearDown() override { node.reset(); }

  // Sends `packet` as device information and waits until the node holds it, ready.
  void store(const Packet& packet) {
    // The flag is cleared first: seeing it come back means the device-information thread has
    // finished with this very packet, so no late arrival can set it again behind the next
    // command. One packet at a time for the same reason; loopback does not lose it.
    internals(node).difop_ready = false;
    device.sendDifop(packet);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Both conditions are needed. The tests store the same packet again and again, so the
      // snapshot alone could match the previous round before the new packet has arrived.
      if (internals(node).difop_ready && node->difopSnapshot() == packet) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // This ends store() with a recorded failure; the calling test still runs on to its next lines.
    FAIL() << "the node did not take the device-information packet";
  }

  DeviceStandIn device;
  std::shared_ptr<tervaneDriver> node;
};

// One row per service: a request that must succeed, one that must be refused, and the exact output
// for both and for a node without device information.
struct ServiceCase {
  const char* service;
  // True for services that use up the ready state, whether the request is accepted or refused.
  // After those, another command needs a new report from the device.
  bool network;
  std::function<bool(tervaneDriver&)> accepted;
  // Offsets and bytes expected in the command on top of the stored packet and the command header.
  Fields fields;
  std::vector<std::string> success;  // after the separator (the time service: around it)
  std::function<bool(tervaneDriver&)> rejected;
  std::vector<std::string> rejection;
  std::vector<std::string> not_ready;
};

// The requests are chosen against storedPacket(): ports 2369 and 2368 are refused because the
// other field already holds them, and the refused data IP is the stored host address. Changing the
// stored packet means changing these rows too. The time service differs from the rest in printing
// its start line in all three outcomes.
std::vector<ServiceCase> serviceTable() {
  return {
      {"set_angle_distortion_correction",
       false,
       angleCorrection(0),
       {{45, {0}}},
       {kSeparator,
        line(kGreen, "Set successfully! Current lidar angle distortion correction off."),
        line(kCyan, "Please restart the ROS2 driver.")},
       angleCorrection(2),
       {kErrorStop},
       {kNotReadyYellow}},
      {"set_data_ip",
       true,
       dataIp("192.168.1.201"),
       {{10, {0xC0, 0xA8, 0x01, 0xC9}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar ip:192.168.1.201"),
        kLaunchAdvice},
       dataIp("192.168.1.102"),  // the host's address
       {kError},
       {kNotReadyYellow}},
      {"set_data_port",
       true,
       dataPort(2370),
       {{24, {0x09, 0x42}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar MSOP port:2370"), kLaunchAdvice},
       dataPort(2369),  // the device-information port
       {kError},
       {kNotReadyYellow}},
      {"set_destination_ip",
       true,
       destinationIp("192.168.1.103"),
       {{14, {0xC0, 0xA8, 0x01, 0x67}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar destination ip:192.168.1.103"),
        line(kGreen, "Please modify the local IP address")},
       destinationIp("127.0.0.1"),
       {kError},
       {kNotReadyYellow}},
      {"set_dev_port",
       true,
       devPort(2371),
       {{26, {0x09, 0x43}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar DIFOP port:2371"), kLaunchAdvice},
       devPort(2368),  // the data port
       {kError},
       {kNotReadyYellow}},
      {"set_frame_rate",
       false,
       frameRate(50),
       {{100, {1}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar 50 percent frame rate")},
       frameRate(100),
       {kError},
       {kNotReadyYellow}},
      {"set_invalid_data",
       false,
       invalidData(1),
       {{87, {0xAA}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar do not send invalid data.")},
       invalidData(2),
       {kErrorStop},
       {kNotReadyYellow}},
      {"set_standby_mode",
       false,
       standbyMode(1),
       {{101, {1}}},
       {kSeparator, line(kGreen, "Set successfully! Current lidar is in standby mode.")},
       standbyMode(-1),
       {kErrorStop},
       {kNotReadyYellow}},
      {"set_time_service",
       true,
       timeService("NTP", "10.0.0.1"),
       {{44, {2}}, {28, {0x0A, 0x00, 0x00, 0x01}}},
       {kTimeStart, kSeparator,
        line(kGreen,
             "The current timing method is ntp. Time service method modified successfully!")},
       timeService("ptp", "10.0.0.1"),
       {kTimeStart, kErrorStop},
       {kTimeStart, kNotReadyRed}},
  };
}

}  // namespace

TEST_F(ConfigServices, EveryServiceAcceptsRejectsAndWaitsForDeviceInformation) {
  const Packet stored = storedPacket();
  const std::vector<ServiceCase> table = serviceTable();

  // Before the first device-information packet.
  for (const ServiceCase& c : table) {
    SCOPED_TRACE(c.service);
    // The request is one that would be accepted, so the refusal can come from the missing device
    // information alone.
    const auto [result, out] = captured([&] { return c.accepted(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out), joined(c.not_ready));
    EXPECT_TRUE(device.nothingReceived());
  }

  for (const ServiceCase& c : table) {
    SCOPED_TRACE(c.service);
    store(stored);
    {
      const auto [result, out] = captured([&] { return c.accepted(*node); });
      EXPECT_TRUE(result);
      EXPECT_EQ(joined(out), joined(c.success));
      // Reading after the handler has returned loses nothing: the datagram waits in the device's
      // socket. Taking it out also lets the next check see whether there was a second one.
      expectCommand(device.receive(), stored, c.fields);
      EXPECT_TRUE(device.nothingReceived());  // exactly one datagram
      // Network services clear the flag and operating-mode services leave it set, hence the
      // negation.
      EXPECT_EQ(internals(node).difop_ready.load(), !c.network);
      EXPECT_EQ(node->difopSnapshot(), stored);  // the stored packet is never the buffer
    }
    // Stored again because a network command has just used up the ready state. Without it the
    // refusal below would be the not-ready one, with other output.
    store(stored);
    {
      const auto [result, out] = captured([&] { return c.rejected(*node); });
      EXPECT_FALSE(result);
      EXPECT_EQ(joined(out), joined(c.rejection));
      EXPECT_TRUE(device.nothingReceived());
      EXPECT_EQ(internals(node).difop_ready.load(), !c.network);
    }
  }
}

// Written with leading zeros, the device address is still the device's: its device information
// passes the sender check and every command reaches it.
TEST_F(ConfigServices, DeviceAddressWithLeadingZerosIsTheSameDevice) {
  // The old node is released before the new one is made. Assigning directly would build the second
  // node while the first still held the same UDP ports and service names.
  node.reset();
  // The last group must be read as decimal 71. Taken as octal, 071 would be 57, another address,
  // and store() would time out.
  node = makeNode("127.000.000.071");
  const Packet stored = storedPacket();
  for (const ServiceCase& c : serviceTable()) {
    SCOPED_TRACE(c.service);
    store(stored);
    const auto [result, out] = captured([&] { return c.accepted(*node); });
    EXPECT_TRUE(result);
    EXPECT_EQ(joined(out), joined(c.success));
    expectCommand(device.receive(), stored, c.fields);
  }
}

TEST_F(ConfigServices, StoredPacketWithoutTheA5HeaderIsRefusedByEveryService) {
  Packet zero_head = storedPacket();
  // One wrong header byte is enough. The node still takes the packet and marks it ready, so
  // store() succeeds, and the refusal comes when a command is to be built from it.
  zero_head[0] = 0x00;
  for (const ServiceCase& c : serviceTable()) {
    SCOPED_TRACE(c.service);
    store(zero_head);
    const auto [result, out] = captured([&] { return c.accepted(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out), joined(c.not_ready));
    EXPECT_TRUE(device.nothingReceived());
    EXPECT_TRUE(internals(node).difop_ready.load());  // a refused packet keeps its state
  }
}

TEST_F(ConfigServices, Ports) {
  struct Case {
    const char* service;
    std::function<bool(tervaneDriver&)> call;
    bool accepted;
    Fields fields;
  };
  // The limits known from the field check, now through the handlers: 1024 and 65536 fall just
  // outside, 1025 and 65535 just inside. A port equal to the other stored port is refused, while
  // the data port's own value may be set again.
  const Case cases[] = {
      {"data 1024", dataPort(1024), false, {}},
      {"data 1025", dataPort(1025), true, {{24, {0x04, 0x01}}}},
      {"data 65535", dataPort(65535), true, {{24, {0xFF, 0xFF}}}},
      {"data 65536", dataPort(65536), false, {}},
      {"data -1", dataPort(-1), false, {}},
      {"data = dev", dataPort(2369), false, {}},
      {"data = own", dataPort(2368), true, {{24, {0x09, 0x40}}}},
      {"dev 1024", devPort(1024), false, {}},
      {"dev 1025", devPort(1025), true, {{26, {0x04, 0x01}}}},
      {"dev 65535", devPort(65535), true, {{26, {0xFF, 0xFF}}}},
      {"dev 65536", devPort(65536), false, {}},
      {"dev -1", devPort(-1), false, {}},
      {"dev = data", devPort(2368), false, {}},
  };
  const Packet stored = storedPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    store(stored);
    const auto [result, out] = captured([&] { return c.call(*node); });
    EXPECT_EQ(result, c.accepted);
    if (c.accepted) {
      expectCommand(device.receive(), stored, c.fields);
    } else {
      // The port handlers have no pattern stage, so their refusals print the line without the full
      // stop.
      EXPECT_EQ(joined(out), joined({kError}));
      EXPECT_TRUE(device.nothingReceived());
    }
    // Holds for accepted and refused ports alike, which is why each case begins with a fresh
    // store().
    EXPECT_FALSE(internals(node).difop_ready.load());
  }
}

TEST_F(ConfigServices, AddressTexts) {
  // The stored packet holds the device 192.168.1.200 and the host 192.168.1.102. `checked`
  // says whether the text got past the pattern, and so used up the ready state.
  struct Case {
    std::string text;
    bool checked;
    bool as_destination;  // accepted by set_destination_ip
    bool as_device;       // accepted by set_data_ip
  };
  const Case cases[] = {
      {"0.1.2.3", true, false, false},
      {"127.0.0.1", true, false, false},
      {"240.0.0.1", true, false, false},
      {"239.255.255.255", true, true, true},
      {"224.0.0.1", true, true, true},
      {"192.168.1", false, false, false},
      {"256.1.1.1", false, false, false},
      {"192.168.1.2 ", false, false, false},
      {"a.b.c.d", false, false, false},
      {"192.168.1.200", true, false, true},  // the device's own address
      {"192.168.001.200", true, true, true},
      {"192.168.1.102", true, true, false},  // the host's address
  };
  const Packet stored = storedPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE("destination " + c.text);
    store(stored);
    const auto [result, out] = captured([&] { return destinationIp(c.text)(*node); });
    EXPECT_EQ(result, c.as_destination);
    // The order of steps shows here: the pattern comes first, then the ready state is taken, then
    // the value is checked.
    EXPECT_EQ(internals(node).difop_ready.load(), !c.checked);
    if (result) {
      const auto a = cfg::splitIpv4(c.text);
      expectCommand(device.receive(), stored, {{14, {a.begin(), a.end()}}});
      // The message repeats the text as it was requested, leading zeros included, while the packet
      // holds the plain byte values: "001" is printed but sent as 1.
      EXPECT_EQ(joined(out),
                joined({kSeparator,
                        line(kGreen, "Set successfully! Current lidar destination ip:" + c.text),
                        line(kGreen, "Please modify the local IP address")}));
    } else {
      EXPECT_EQ(joined(out), joined({kError}));
      EXPECT_TRUE(device.nothingReceived());
    }
  }
  // The pattern line of set_data_ip ends with a full stop, its value checks' line does not.
  for (const Case& c : cases) {
    SCOPED_TRACE("data " + c.text);
    store(stored);
    const auto [result, out] = captured([&] { return dataIp(c.text)(*node); });
    EXPECT_EQ(result, c.as_device);
    EXPECT_EQ(internals(node).difop_ready.load(), !c.checked);
    if (result) {
      const auto a = cfg::splitIpv4(c.text);
      expectCommand(device.receive(), stored, {{10, {a.begin(), a.end()}}});
      EXPECT_EQ(joined(out),
                joined({kSeparator, line(kGreen, "Set successfully! Current lidar ip:" + c.text),
                        kLaunchAdvice}));
    } else {
      // So the two refusals can be told apart: the pattern's line has the full stop, the value
      // check's line does not.
      EXPECT_EQ(joined(out), joined({c.checked ? kError : kErrorStop}));
      EXPECT_TRUE(device.nothingReceived());
    }
  }
}

TEST_F(ConfigServices, TimeServiceModes) {
  struct Case {
    std::string mode, ntp_ip;
    bool accepted;
    Fields fields;
    std::string rejection;
    std::string printed_mode;
  };
  // An unknown mode and a bad NTP address end in different lines, with and without the full stop.
  // The printed mode is the lower-case form, not the text of the request.
  const Case cases[] = {
      {"GPS", "", true, {{44, {0}}}, "", "gps"},
      {"Gps", "", true, {{44, {0}}}, "", "gps"},
      {"gps", "", true, {{44, {0}}}, "", "gps"},
      {"gps ", "", false, {}, kErrorStop, ""},
      {"ptp", "", false, {}, kErrorStop, ""},
      {"ptp_l2", "10.0.0.1", true, {{44, {1}}}, "", "ptp_l2"},  // 28-31 stay as stored
      {"PTP_UDPV4", "", true, {{44, {3}}}, "", "ptp_udpv4"},
      {"ntp", "10.0.0.1", true, {{44, {2}}, {28, {0x0A, 0x00, 0x00, 0x01}}}, "", "ntp"},
      {"ntp", "10.0.0", false, {}, kError, ""},
      {"ntp", "", false, {}, kError, ""},
  };
  const Packet stored = storedPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.mode + "\" \"" + c.ntp_ip + "\"");
    store(stored);
    const auto [result, out] = captured([&] { return timeService(c.mode, c.ntp_ip)(*node); });
    EXPECT_EQ(result, c.accepted);
    // Unlike the address services, this one has no refusal that spares the ready state: an unknown
    // mode or an incomplete address uses it up as well.
    EXPECT_FALSE(internals(node).difop_ready.load());
    if (c.accepted) {
      EXPECT_EQ(joined(out),
                joined({kTimeStart, kSeparator,
                        line(kGreen, "The current timing method is " + c.printed_mode +
                                         ". Time service method modified successfully!")}));
      expectCommand(device.receive(), stored, c.fields);
    } else {
      EXPECT_EQ(joined(out), joined({kTimeStart, c.rejection}));
      EXPECT_TRUE(device.nothingReceived());
    }
  }
}

TEST_F(ConfigServices, ReadyStateRules) {
  const Packet stored = storedPacket();
  // A second network command waits for the device's next report.
  store(stored);
  // The output is not captured here, since its text is covered by other tests; the result and the
  // command matter.
  EXPECT_TRUE(dataPort(2370)(*node));
  expectCommand(device.receive(), stored, {{24, {0x09, 0x42}}});
  {
    // The port is a valid one. It is refused because the command before it used up the ready state
    // and no new report has come since.
    const auto [result, out] = captured([&] { return devPort(2371)(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out), joined({kNotReadyYellow}));
    EXPECT_TRUE(device.nothingReceived());
  }
  // So does an operating-mode command.
  {
    const auto [result, out] = captured([&] { return standbyMode(1)(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out), joined({kNotReadyYellow}));
    EXPECT_TRUE(device.nothingReceived());
  }
  // The next report makes the services usable again and is what the next command starts from.
  Packet after = stored;
  // Stands for the device's report after it has taken the first command, with 2370 in bytes 24 and
  // 25.
  cfg::writePort(after.data(), 24, 2370);
  store(after);
  EXPECT_TRUE(devPort(2371)(*node));
  // Compared with `after`, so the command must carry the new data port 2370 next to the new device
  // port 2371. Built from the older report it would have set the data port back to 2368.
  expectCommand(device.receive(), after, {{26, {0x09, 0x43}}});

  // Two operating-mode commands from one stored packet: the second carries the first's byte in
  // its old state.
  store(stored);
  EXPECT_TRUE(frameRate(50)(*node));
  expectCommand(device.receive(), stored, {{100, {1}}});
  EXPECT_TRUE(internals(node).difop_ready.load());
  // No store() in between: the frame-rate command has left the stored packet ready.
  EXPECT_TRUE(standbyMode(1)(*node));
  const std::vector<std::uint8_t> second = device.receive();
  expectCommand(second, stored, {{101, {1}}});
  ASSERT_EQ(second.size(), 1206u);
  // The first command set byte 100 to 1, but it is 0 here, because a command starts from the
  // stored report and not from the command before it. Until the device reports again, a second
  // operating-mode command therefore carries the old value of the first setting.
  EXPECT_EQ(second[100], 0);
  // And a rejected network request still uses up the ready state.
  EXPECT_FALSE(dataPort(80)(*node));
  // 25 is a valid frame rate, so this fails for one reason: the refused port before it has used up
  // the ready state.
  EXPECT_FALSE(frameRate(25)(*node));
  EXPECT_TRUE(device.nothingReceived());
}

namespace {

// Put in place as the device-information thread would, for a `device_ip` that the test cannot
// send from.
void storeDirectly(tervaneDriver& node, const Packet& packet) {
  // The data and the flag change under one lock, with the flag last, so it does not announce a
  // packet that is not yet in place.
  std::lock_guard<std::mutex> lock(internals(node).difop_mutex);
  internals(node).difop_data = packet;
  internals(node).difop_ready = true;
}

// The lines a handler prints when its command could not be sent: those before the send, then
// the failure, and no success lines.
std::vector<std::string> failedSendLines(const ServiceCase& s, const std::string& error) {
  std::vector<std::string> expected;
  // The time service prints its start line before doing anything else, so this line appears even
  // when the send fails.
  if (std::string(s.service) == "set_time_service") expected.push_back(kTimeStart);
  expected.push_back(line(kRed, error));
  return expected;
}

}  // namespace

// An empty `device_ip` takes device information from any sender, but gives the commands no
// destination.
TEST_F(ConfigServices, SendWithoutDestinationAnswersFalse) {
  node.reset();
  node = makeNode("");
  for (const ServiceCase& s : serviceTable()) {
    SCOPED_TRACE(s.service);
    // Each round needs its own packet, because the network services in the table use up the ready
    // state even though nothing can be sent.
    store(storedPacket());
    const auto [result, out] = captured([&] { return s.accepted(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out), joined(failedSendLines(
                               s, "Can not send the lidar command: invalid lidar address \"\"")));
    EXPECT_TRUE(device.nothingReceived());
  }
}

TEST(ConfigServicesSend, UnreachableDeviceAnswersFalse) {
  // Only where a datagram to 10.0.0.1 cannot leave the machine.
  if (!udp_peer::onlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
  auto node = makeNode("10.0.0.1");
  for (const ServiceCase& s : serviceTable()) {
    SCOPED_TRACE(s.service);
    // Done again for each service, since a network request uses up the ready state.
    storeDirectly(*node, storedPacket());
    const auto [result, out] = captured([&] { return s.accepted(*node); });
    EXPECT_FALSE(result);
    EXPECT_EQ(joined(out),
              joined(failedSendLines(
                  s, "Can not send the lidar command to 10.0.0.1: Network is unreachable")));
  }
}

// From a client process through ROS: this binary runs again as the client (see main).
namespace {

// Starts this same binary as a separate process and waits for it to end. Returns its exit code, or
// -1 if it could not be started or was ended by a signal; exit codes are 0 to 255, so -1 cannot be
// mistaken for one.
int runClientProcess(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/proc/self/exe", "--config-client"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must neither grow nor change until the
  // process has been started.
  for (auto& a : all) argv.push_back(a.data());
  // posix_spawn finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its output would land among the node's captured lines.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning just after a normal exit, so that is tested first.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two answers stay clear of 0 and 1, the usual exit codes, and of 2, 3 and 4, which the client
// uses for its own failures. A client that broke down is thus not read as a service's answer.
constexpr int kClientTrue = 10;
constexpr int kClientFalse = 11;

// The service type cannot be deduced from the arguments, so callers name it. Returns 2 when the
// service does not appear within 10 seconds, 3 when no answer comes within another 10, and
// otherwise the code for the answer's result.
template <typename Srv>
int callService(const std::shared_ptr<rclcpp::Node>& node, const std::string& name,
                const std::function<void(typename Srv::Request&)>& fill) {
  auto client = node->create_client<Srv>(name);
  if (!client->wait_for_service(std::chrono::seconds(10))) return 2;
  auto request = std::make_shared<typename Srv::Request>();
  fill(*request);
  auto future = client->async_send_request(request);
  // The client node has no executor of its own, so it is spun here; without that the response
  // would not be processed.
  if (rclcpp::spin_until_future_complete(node, future, std::chrono::seconds(10)) !=
      rclcpp::FutureReturnCode::SUCCESS) {
    return 3;
  }
  return future.get()->result ? kClientTrue : kClientFalse;
}

int clientMain(int argc, char** argv) {
  // Just the program name is passed on, so ROS does not see the client's own arguments, such as
  // the value "-1".
  rclcpp::init(1, argv);
  auto node = std::make_shared<rclcpp::Node>("config_service_client");
  // main() enters here with at least three arguments, so argv[2] exists. The two after it may be
  // missing and then become empty strings.
  const std::string service = argv[2];
  const std::string value = argc > 3 ? argv[3] : "";
  const std::string extra = argc > 4 ? argv[4] : "";
  // Stays 4 when the service name matches none of the branches. A service added to the test's
  // cases needs a branch here too.
  int code = 4;
  if (service == "set_data_port") {
    code = callService<srv::DataPort>(node, service,
                                      [&](auto& r) { r.data_port = std::atoi(value.c_str()); });
  } else if (service == "set_destination_ip") {
    code =
        callService<srv::DestinationIp>(node, service, [&](auto& r) { r.destination_ip = value; });
  } else if (service == "set_time_service") {
    code = callService<srv::TimeService>(node, service, [&](auto& r) {
      r.time_service_mode = value;
      r.ntp_ip = extra;
    });
  } else if (service == "set_frame_rate") {
    code = callService<srv::FrameRate>(node, service,
                                       [&](auto& r) { r.frame_rate = std::atoi(value.c_str()); });
  } else if (service == "set_standby_mode") {
    code = callService<srv::StandbyMode>(node, service, [&](auto& r) {
      // Converted by way of int, so "-1" arrives as -1 and it is the node that has to refuse it.
      r.standby_mode = static_cast<int8_t>(std::atoi(value.c_str()));
    });
  }
  // The node is released while ROS is still running, before the shutdown.
  node.reset();
  rclcpp::shutdown();
  return code;
}

}  // namespace

TEST_F(ConfigServices, FromAClientProcess) {
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::atomic<bool> spinning{true};
  // The test thread blocks in waitpid while the client runs, so the node's services must be
  // answered from another thread. Without it the client would run into its timeout.
  std::thread spinner([&] {
    while (spinning) {
      // spin_some() returns, so the loop sees `spinning` turn false within a few milliseconds; a
      // plain spin() would have to be cancelled.
      executor.spin_some();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  struct Case {
    std::vector<std::string> args;
    bool result;
    Fields fields;
  };
  // Values travel as text and are turned into request fields by the client. The refused rows cover
  // one service of each kind: a port, an address, a frame rate and the standby mode.
  const Case cases[] = {
      {{"set_data_port", "2370"}, true, {{24, {0x09, 0x42}}}},
      {{"set_data_port", "1024"}, false, {}},
      {{"set_destination_ip", "192.168.1.102"}, true, {{14, {192, 168, 1, 102}}}},
      {{"set_destination_ip", "a.b.c.d"}, false, {}},
      {{"set_time_service", "NTP", "10.0.0.1"}, true, {{44, {2}}, {28, {10, 0, 0, 1}}}},
      {{"set_frame_rate", "25"}, true, {{100, {2}}}},
      {{"set_frame_rate", "1"}, false, {}},
      {{"set_standby_mode", "1"}, true, {{101, {1}}}},
      {{"set_standby_mode", "-1"}, false, {}},
  };
  const Packet stored = storedPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    store(stored);
    // The client exits after it has its answer, so by then the handler is done and a command it
    // sent is already waiting in the device's socket.
    EXPECT_EQ(runClientProcess(c.args), c.result ? kClientTrue : kClientFalse);
    if (c.result) {
      expectCommand(device.receive(), stored, c.fields);
    } else {
      EXPECT_TRUE(device.nothingReceived());
    }
  }
  // The thread must be joined before `executor` and `spinning` go out of scope, as it uses both.
  // The loop above has no ASSERT of its own, and one that fails inside a helper leaves just the
  // helper, so this point is still reached.
  spinning = false;
  spinner.join();
}

int main(int argc, char** argv) {
  // Checked before gtest and ROS are set up: the client process must not run the tests, and
  // clientMain() calls rclcpp::init itself.
  if (argc > 2 && std::string(argv[1]) == "--config-client") return clientMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // ROS is started once for the whole run, so the fixture and the plain test can create nodes
  // without doing it themselves. gtest comes first and removes the arguments it knows.
  rclcpp::init(argc, argv);
  const int result = RUN_ALL_TESTS();
  rclcpp::shutdown();
  return result;
}
