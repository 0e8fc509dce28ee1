#include "tervane_driver/input.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "tervane_driver/input_pcap.hpp"
#include "tervane_driver/input_socket.hpp"
#include "tervane_driver/parameter_checks.hpp"

namespace tervane_driver {

namespace {

PcapReplay::Options replayOptions(rclcpp::Node* node) {
  PcapReplay::Options options;
  node->get_parameter("read_once", options.read_once);
  node->get_parameter("read_fast", options.read_fast);
  node->get_parameter("repeat_delay", options.repeat_delay);
  return options;
}

PcapReplay::Hooks replayHooks(rclcpp::Node* node, rclcpp::Rate* rate) {
  PcapReplay::Hooks hooks;
  hooks.warn = [node](const std::string& text) {
    RCLCPP_WARN(node->get_logger(), "%s", text.c_str());
  };
  hooks.pace = [rate]() { rate->sleep(); };
  // Unlike a plain sleep, this one ends early when ROS shuts down.
  hooks.pause = [](std::chrono::microseconds delay) { rclcpp::sleep_for(delay); };
  return hooks;
}

}  // namespace

Input::Input(rclcpp::Node* node, uint16_t port) : node(node), port(port) {
  std::string given_device_ip;
  node->get_parameter("device_ip", given_device_ip);
  // "192.168.001.200" is the device 192.168.1.200 to the sender check and the
  // capture filter alike.
  device_ip = parameter_checks::canonicalDeviceIp(given_device_ip);
  node->get_parameter("add_multicast", add_multicast);
  node->get_parameter("group_ip", group_ip);
}

InputSocket::InputSocket(rclcpp::Node* node, uint16_t port)
    : Input(node, port), receiver(port, device_ip, add_multicast, group_ip) {}

int InputSocket::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return receiver.receive(packet->data.data());
}

InputPCAP::InputPCAP(rclcpp::Node* node, uint16_t port, double packet_rate, std::string filename)
    : Input(node, port),
      packet_rate(packet_rate),
      replay(port, device_ip, filename, replayOptions(node),
             replayHooks(node, &this->packet_rate)) {}

int InputPCAP::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  return replay.next(packet->data.data());
}

}  // namespace tervane_driver
