#include "tervane_driver/input.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "tervane_driver/input_mcap.hpp"
#include "tervane_driver/input_pcap.hpp"
#include "tervane_driver/input_socket.hpp"
#include "tervane_driver/parameter_checks.hpp"

namespace tervane_driver {

namespace {

ReplayHooks replayHooks(BatchPacer* pacer) {
  ReplayHooks hooks;
  // Ends early, like the pause, when ROS shuts down: at a low packet_rate a wait is long.
  hooks.pace = [pacer]() {
    if (const std::optional<BatchPacer::Clock::time_point> wake = pacer->next()) {
      rclcpp::sleep_for(*wake - BatchPacer::Clock::now());
    }
  };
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
      pacer(packet_rate),
      paced(!options.read_fast),
      replay(port, device_ip, filename, options, replayHooks(&pacer), *this->log) {}

int InputPCAP::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return replay.next(packet->data.data());
}

int64_t InputPCAP::arrivalNanoseconds() const { return paced ? pacer.dueNanoseconds() : 0; }

InputMcap::InputMcap(uint16_t port, PacketStream stream, const InputSettings& settings,
                     double packet_rate, const std::string& filename, const ReplayOptions& options,
                     std::shared_ptr<LogSink> log)
    : Input(port, settings, std::move(log)),
      pacer(packet_rate),
      paced(!options.read_fast),
      replay(stream, filename, options, replayHooks(&pacer), *this->log) {}

int InputMcap::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return replay.next(packet->data.data());
}

int64_t InputMcap::arrivalNanoseconds() const { return paced ? pacer.dueNanoseconds() : 0; }

}  // namespace tervane_driver
