// A source of raw device packets for the node: live UDP reception
// (InputSocket) or replay of a capture file (InputPCAP).
#ifndef TERVANE_DRIVER__INPUT_HPP_
#define TERVANE_DRIVER__INPUT_HPP_

#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

namespace tervane_driver {

class Input {
 public:
  // Reads device_ip (kept in its canonical form), add_multicast and group_ip
  // from the node, which has declared them before any source is created.
  Input(rclcpp::Node* node, uint16_t port);
  virtual ~Input() = default;

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Fills only packet->data with one 1206-byte device packet; the caller
  // stamps the packet. 0: delivered; positive: nothing this time, call again;
  // negative: no packet will come.
  virtual int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) = 0;

 protected:
  rclcpp::Node* node;  // not owned
  uint16_t port;
  std::string device_ip;
  bool add_multicast = false;
  std::string group_ip;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_HPP_
