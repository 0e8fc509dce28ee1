// The whole node in this process with every one of its threads busy at once: the acquisition
// thread decoding a simulated scene that arrives over UDP, the device-information thread
// taking a report every few milliseconds, the pool workers publishing frames, and the
// executor answering the nine services, called one after another from a client in this
// process while the clouds are received here too. The thread sanitizer build runs it to see
// all of them meet in one instrumented process.
//
// Runs in a network namespace of its own (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <std_msgs/msg/string.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_test_peer.hpp"
#include "tervane_driver/device_info.hpp"
#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_driver/sim/packets.hpp"
#include "tervane_driver/sim/scene.hpp"
#include "tervane_driver/tervane_driver.hpp"
#include "test_timing.hpp"
#include "udp_peer.hpp"

using namespace std::chrono_literals;
using tervane_driver::internals;
using tervane_driver::tervaneDriver;
namespace sim = tervane_driver::sim;
namespace srv = tervane_kx_driver::srv;

namespace {

constexpr const char* kDevice = "127.0.0.73";
// Data packets per second of the simulated device: about ten frames a second.
constexpr double kPacketRate = 1000.0;
constexpr auto kDeviceInfoPeriod = 5ms;

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + test_timing::scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A socket of the device's address: `port` 0 for any.
int deviceSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = udp_peer::address(kDevice, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    throw std::runtime_error("cannot bind to the device address");
  }
  return fd;
}

// Plays the device: data packets of the standard scene at kPacketRate to one port, the
// device-information packet of `settings` to the other while reporting is on, and every
// command datagram that arrives on its command port kept for the test.
class Device {
 public:
  Device(uint16_t msop_port, uint16_t difop_port)
      : data_fd_(deviceSocket(0)),
        command_fd_(deviceSocket(sim::kCommandPort)),
        msop_to_(udp_peer::address("127.0.0.1", msop_port)),
        difop_to_(udp_peer::address("127.0.0.1", difop_port)),
        scene_(sim::Scene::standard(7)) {
    settings.device_correction = false;
    settings.fault_code = {{0x01, 0x00, 0x80, 0x00}};
    data_thread_ = std::thread([this] { sendData(); });
    info_thread_ = std::thread([this] { sendDeviceInfo(); });
  }
  ~Device() {
    running_ = false;
    data_thread_.join();
    info_thread_.join();
    ::close(data_fd_);
    ::close(command_fd_);
  }

  // The next command within `bound`; empty when none came.
  std::vector<uint8_t> command(std::chrono::milliseconds bound) {
    return udp_peer::nextDatagram(command_fd_,
                                  static_cast<int>(test_timing::scaled(bound).count()));
  }

  std::atomic<bool> reporting{false};
  // What the device-information packets report; fixed while the device runs.
  sim::DeviceSettings settings;

 private:
  void sendData() {
    sim::StreamOptions options;
    options.packet_rate = kPacketRate;
    sim::DataStream stream(scene_, settings, options);
    const auto period = std::chrono::duration<double>(1.0 / kPacketRate);
    auto next = std::chrono::steady_clock::now();
    sim::Packet packet{};
    for (int64_t n = 0; running_; ++n) {
      if (stream.next(packet, 1700000000 + n / 1000, static_cast<uint32_t>(n % 1000) * 1000000)) {
        ::sendto(data_fd_, packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&msop_to_), sizeof(msop_to_));
      }
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }

  void sendDeviceInfo() {
    const sim::Packet packet = sim::buildDeviceInfo(settings);
    while (running_) {
      if (reporting) {
        ::sendto(data_fd_, packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&difop_to_), sizeof(difop_to_));
      }
      std::this_thread::sleep_for(kDeviceInfoPeriod);
    }
  }

  const int data_fd_;
  const int command_fd_;
  const sockaddr_in msop_to_;
  const sockaddr_in difop_to_;
  const sim::Scene scene_;
  std::atomic<bool> running_{true};
  std::thread data_thread_;
  std::thread info_thread_;
};

// One request of each service, accepted on the simulated device's settings, and the changes
// the device makes for its command (each the start of the device's line for it).
struct ServiceCall {
  const char* service;
  std::function<int(rclcpp::Node::SharedPtr)> call;  // 1 true, 0 false, -1 no answer
  std::vector<std::string> changes;
};

template <typename Srv>
std::function<int(rclcpp::Node::SharedPtr)> caller(
    const std::string& name, std::function<void(typename Srv::Request&)> fill) {
  return [name, fill](rclcpp::Node::SharedPtr node) {
    auto client = node->create_client<Srv>(name);
    if (!client->wait_for_service(test_timing::scaled(10s))) return -1;
    auto request = std::make_shared<typename Srv::Request>();
    fill(*request);
    auto future = client->async_send_request(request);
    if (rclcpp::spin_until_future_complete(node, future, test_timing::scaled(10s)) !=
        rclcpp::FutureReturnCode::SUCCESS) {
      return -1;
    }
    return future.get()->result ? 1 : 0;
  };
}

std::vector<ServiceCall> serviceCalls() {
  return {
      {"set_angle_distortion_correction",
       caller<srv::AngleDistortionCorrection>("set_angle_distortion_correction",
                                              [](auto& r) { r.angle_distortion_correction = 1; }),
       {"angle distortion correction off -> on"}},
      {"set_data_ip",
       caller<srv::DataIp>("set_data_ip", [](auto& r) { r.data_ip = "192.168.1.201"; }),
       {"device ip 192.168.1.200 -> 192.168.1.201"}},
      {"set_data_port",
       caller<srv::DataPort>("set_data_port", [](auto& r) { r.data_port = 2370; }),
       {"data port 2368 -> 2370"}},
      {"set_destination_ip",
       caller<srv::DestinationIp>("set_destination_ip",
                                  [](auto& r) { r.destination_ip = "192.168.1.103"; }),
       {"destination ip 192.168.1.102 -> 192.168.1.103"}},
      {"set_dev_port",
       caller<srv::DevPort>("set_dev_port", [](auto& r) { r.dev_port = 2371; }),
       {"device-information port 2369 -> 2371"}},
      {"set_frame_rate",
       caller<srv::FrameRate>("set_frame_rate", [](auto& r) { r.frame_rate = 50; }),
       {"frame rate"}},
      {"set_invalid_data",
       caller<srv::InvalidData>("set_invalid_data", [](auto& r) { r.invalid_data = 1; }),
       {"invalid data output send -> do not send"}},
      {"set_standby_mode",
       caller<srv::StandbyMode>("set_standby_mode", [](auto& r) { r.standby_mode = 1; }),
       {"operating mode normal -> standby"}},
      {"set_time_service",
       caller<srv::TimeService>("set_time_service",
                                [](auto& r) {
                                  r.time_service_mode = "ntp";
                                  r.ntp_ip = "10.0.0.1";
                                }),
       {"ntp server 0.0.0.0 -> 10.0.0.1", "time source gps -> ntp"}},
  };
}

// The changes the device makes for `command`, on the settings it reported.
std::vector<std::string> changesFor(const std::vector<uint8_t>& command,
                                    const sim::DeviceSettings& reported) {
  if (!sim::hasCommandHeader(command.data(), command.size())) return {"no command"};
  sim::Packet packet{};
  std::copy(command.begin(), command.end(), packet.begin());
  sim::DeviceSettings settings = reported;
  return sim::applyCommand(packet, settings);
}

// Spins the nodes on a thread of its own until it goes.
class Spinner {
 public:
  explicit Spinner(std::vector<rclcpp::Node::SharedPtr> nodes) : nodes_(std::move(nodes)) {
    for (const auto& node : nodes_) executor_.add_node(node);
    thread_ = std::thread([this] {
      while (spinning_) {
        executor_.spin_some();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Spinner() {
    spinning_ = false;
    thread_.join();
    for (const auto& node : nodes_) executor_.remove_node(node);
  }

 private:
  std::vector<rclcpp::Node::SharedPtr> nodes_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> spinning_{true};
  std::thread thread_;
};

class NodeConcurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

}  // namespace

TEST_F(NodeConcurrency, ServicesAnswerWhileFramesArePublished) {
  const uint16_t msop_port = udp_peer::freePort();
  const uint16_t difop_port = udp_peer::freePort();
  Device device(msop_port, difop_port);

  auto node = std::make_shared<tervaneDriver>(rclcpp::NodeOptions().parameter_overrides({
      {"device_ip", std::string(kDevice)},
      {"msop_port", static_cast<int>(msop_port)},
      {"difop_port", static_cast<int>(difop_port)},
  }));
  auto probe = std::make_shared<rclcpp::Node>("concurrency_probe");
  std::atomic<int> clouds{0};
  std::atomic<int> bad_clouds{0};
  auto cloud_subscription = probe->create_subscription<sensor_msgs::msg::PointCloud2>(
      "tervane_point_cloud", 10, [&](std::shared_ptr<sensor_msgs::msg::PointCloud2> cloud) {
        const bool whole = cloud->width > 0 && cloud->height == 1 &&
                           cloud->data.size() == size_t(cloud->row_step) * cloud->height &&
                           cloud->row_step == cloud->width * cloud->point_step &&
                           cloud->header.frame_id == "laser_link";
        ++(whole ? clouds : bad_clouds);
      });
  std::mutex fault_mutex;
  std::vector<std::string> faults;
  auto fault_subscription = probe->create_subscription<std_msgs::msg::String>(
      "tervane_fault_code", 10, [&](std::shared_ptr<std_msgs::msg::String> message) {
        std::lock_guard<std::mutex> lock(fault_mutex);
        faults.push_back(message->data);
      });

  // Start-up waits for the first data packet, which the device is already sending.
  ASSERT_TRUE(node->initialize());

  Spinner spinner({node, probe});
  auto client = std::make_shared<rclcpp::Node>("concurrency_client");
  const std::vector<ServiceCall> calls = serviceCalls();

  // Without device information every service refuses, and nothing is sent to the device.
  for (const ServiceCall& c : calls) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(c.call(client), 0);
  }
  EXPECT_TRUE(device.command(100ms).empty());

  // With device information arriving all the time, each service answers true and sends the
  // one command that makes its change on the device. A network command uses up the stored
  // packet, so the next call waits for the device's next report, as a user would.
  device.reporting = true;
  const int first_clouds = clouds.load();
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const ServiceCall& c : calls) {
      SCOPED_TRACE(std::string(c.service) + " round " + std::to_string(round));
      ASSERT_TRUE(eventually([&] { return internals(node).difop_ready.load(); }, 10s));
      EXPECT_EQ(c.call(client), 1);
      const std::vector<std::string> changes = changesFor(device.command(5s), device.settings);
      ASSERT_EQ(changes.size(), c.changes.size());
      for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].rfind(c.changes[i], 0), 0u) << changes[i];
      }
    }
  }
  EXPECT_TRUE(device.command(100ms).empty());  // one datagram per accepted call

  // Frames went on being published and received meanwhile, and the fault code of the reports.
  EXPECT_TRUE(eventually([&] { return clouds.load() >= first_clouds + 5; }, 20s))
      << clouds.load() << " clouds";
  EXPECT_EQ(bad_clouds.load(), 0);
  const sim::Packet report = sim::buildDeviceInfo(device.settings);
  const std::string fault_text = tervane_driver::device_info::faultCodeText(report.data());
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(fault_mutex);
        return !faults.empty();
      },
      10s));
  {
    std::lock_guard<std::mutex> lock(fault_mutex);
    for (const std::string& fault : faults) EXPECT_EQ(fault, fault_text);
  }
}
