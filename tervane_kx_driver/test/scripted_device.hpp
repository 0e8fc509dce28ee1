// A device played from an address of its own on loopback, for the tests that run the driver
// against a live device: it sends what a test hands it and, on a thread of its own, streams
// data packets (about one a millisecond) and device information, each switched on and off on
// its own. What the packets hold is the test's: it gives the script that makes them.
#ifndef TERVANE_DRIVER_TEST__SCRIPTED_DEVICE_HPP_
#define TERVANE_DRIVER_TEST__SCRIPTED_DEVICE_HPP_

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "udp_peer.hpp"

struct DeviceScript {
  std::string address;  // the device's own address, 127.0.0.x
  uint16_t port = 0;    // its own port, 0 for any (2368 takes the driver's commands)
  uint16_t msop_port = 0;
  uint16_t difop_port = 0;
  std::function<std::vector<uint8_t>(uint64_t index)> data_packet;  // packet `index` of the stream
  std::function<std::vector<uint8_t>()> device_info;                // what it reports now
  std::chrono::milliseconds report_period{200};
  // Runs on the stream's thread before each step; false holds that step's data packet back.
  std::function<bool()> before_step;
};

class ScriptedDevice {
 public:
  explicit ScriptedDevice(DeviceScript script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in self = udp_peer::address(script_.address, script_.port);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) == 0;
    // Bursts of thousands of packets leave without a wait.
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  }
  ~ScriptedDevice() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }

  void send(uint16_t port, const std::vector<uint8_t>& bytes) {
    const sockaddr_in to = udp_peer::address("127.0.0.1", port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  // The streams; the thread starts with the first call.
  void stream(bool data, bool device_info) {
    data_on_ = data;
    difop_on_ = device_info;
    if (!thread_.joinable()) {
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  void streamData(bool on) { stream(on, difop_on_); }
  void streamDeviceInfo(bool on) { stream(data_on_, on); }

  // `packet` to the data port `per_millisecond` times a millisecond for `duration`; how many
  // were sent.
  uint64_t burst(const std::vector<uint8_t>& packet, int per_millisecond,
                 std::chrono::milliseconds duration) {
    uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < per_millisecond; ++i, ++sent) send(script_.msop_port, packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent;
  }

  // The next datagram on the device's port within `timeout`; empty when none came.
  std::vector<uint8_t> command(std::chrono::milliseconds timeout) {
    return udp_peer::nextDatagram(fd_, static_cast<int>(timeout.count()));
  }

 private:
  void run() {
    uint64_t index = 0;
    auto next_report = std::chrono::steady_clock::now();
    while (running_) {
      const bool data_due = !script_.before_step || script_.before_step();
      if (data_on_ && data_due) send(script_.msop_port, script_.data_packet(index++));
      if (difop_on_ && std::chrono::steady_clock::now() >= next_report) {
        send(script_.difop_port, script_.device_info());
        next_report = std::chrono::steady_clock::now() + script_.report_period;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  DeviceScript script_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> data_on_{false};
  std::atomic<bool> difop_on_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

#endif  // TERVANE_DRIVER_TEST__SCRIPTED_DEVICE_HPP_
