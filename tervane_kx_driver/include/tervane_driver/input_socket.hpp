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
  // Socket failures are reported to `log` and leave a source that is not
  // open; a multicast group that cannot be joined ends the process.
  InputSocket(uint16_t port, const InputSettings& settings, std::shared_ptr<LogSink> log = nullptr);
  ~InputSocket() override = default;

  // Returns 0 or 1, waiting at most 2000 ms, and at once, with 1, once the
  // process is stopping.
  int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) override;

  // The kernel's receive time of the datagram last delivered.
  int64_t arrivalNanoseconds() const override { return receiver.arrivalNanoseconds(); }

  // False when the socket could not be made or bound to its port.
  bool isOpen() const { return receiver.isOpen(); }

  // The kernel's drops on this socket (UdpReceiver::kernelDrops).
  int64_t kernelDrops() const override { return receiver.kernelDrops(); }

 private:
  UdpReceiver receiver;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_SOCKET_HPP_
