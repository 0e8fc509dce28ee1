// Device packets received live on one UDP port.
#ifndef TERVANE_DRIVER__INPUT_SOCKET_HPP_
#define TERVANE_DRIVER__INPUT_SOCKET_HPP_

#include <cstdint>
#include <memory>

#include "tervane_driver/input.hpp"
#include "tervane_driver/udp_receiver.hpp"

namespace tervane_driver {

class InputSocket : public Input {
 public:
  // Socket failures are reported on the console and leave a source that only
  // ever times out; a multicast group that cannot be joined ends the process.
  InputSocket(rclcpp::Node* node, uint16_t port);
  ~InputSocket() override = default;

  // Returns 0 or 1, waiting at most 2000 ms.
  int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) override;

 private:
  UdpReceiver receiver;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_SOCKET_HPP_
