#include "tervane_driver/input.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "tervane_driver/input_mcap.hpp"
#include "tervane_driver/input_pcap.hpp"
#include "tervane_driver/input_socket.hpp"
#include "tervane_driver/parameter_checks.hpp"

namespace tervane_driver {

namespace {

PcapReplay::Hooks replayHooks(rclcpp::Rate* rate) {
  PcapReplay::Hooks hooks;
  hooks.pace = [rate]() { rate->sleep(); };
  // Unlike a plain sleep, this one ends early when ROS shuts down.
  hooks.pause = [](std::chrono::microseconds delay) { rclcpp::sleep_for(delay); };
  return hooks;
}

}  // namespace

Input::Input(uint16_t port, const InputSettings& settings, std::shared_ptr<LogSink> log)
    : port(port),
      device_ip(parameter_checks::canonicalDeviceIp(settings.device_ip)),
      add_multicast(settings.add_multicast),
      group_ip(settings.group_ip),
      // The console sink lives as long as the process: shared without an owner.
      log(log ? std::move(log)
              : std::shared_ptr<LogSink>(std::shared_ptr<LogSink>(), &consoleSink())) {}

InputSocket::InputSocket(uint16_t port, const InputSettings& settings, std::shared_ptr<LogSink> log)
    : Input(port, settings, std::move(log)),
      receiver(port, device_ip, add_multicast, group_ip, stopDescriptor(), *this->log) {}

int InputSocket::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return receiver.receive(packet->data.data());
}

InputPCAP::InputPCAP(uint16_t port, const InputSettings& settings, double packet_rate,
                     const std::string& filename, const PcapReplay::Options& options,
                     std::shared_ptr<LogSink> log)
    : Input(port, settings, std::move(log)),
      packet_rate(packet_rate),
      replay(port, device_ip, filename, options, replayHooks(&this->packet_rate), *this->log) {}

int InputPCAP::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return replay.next(packet->data.data());
}

InputMcap::InputMcap(uint16_t port, PacketStream stream, const InputSettings& settings,
                     double packet_rate, const std::string& filename, const ReplayOptions& options,
                     std::shared_ptr<LogSink> log)
    : Input(port, settings, std::move(log)),
      packet_rate(packet_rate),
      replay(stream, filename, options, replayHooks(&this->packet_rate), *this->log) {}

int InputMcap::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return replay.next(packet->data.data());
}

}  // namespace tervane_driver
