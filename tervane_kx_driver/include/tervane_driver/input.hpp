// A source of raw device packets for the node: live UDP reception
// (InputSocket) or replay of a capture file (InputPCAP).
#ifndef TERVANE_DRIVER__INPUT_HPP_
#define TERVANE_DRIVER__INPUT_HPP_

#include <cstdint>
#include <memory>
#include <string>

#include "tervane_driver/log_sink.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

namespace tervane_driver {

// The launch values every source is given, as the node read them at start-up.
struct InputSettings {
  std::string device_ip;  // as given; the sources take its canonical form
  bool add_multicast = false;
  std::string group_ip;
};

class Input {
 public:
  // Keeps device_ip in its canonical form: "192.168.001.200" is the device
  // 192.168.1.200 to the sender check and the capture filter alike.
  // What the source reports goes to `log`, which it keeps (the console when
  // none is given).
  explicit Input(uint16_t port, const InputSettings& settings = {},
                 std::shared_ptr<LogSink> log = nullptr);
  virtual ~Input() = default;

  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Fills only packet->data with one 1206-byte device packet; the caller
  // stamps the packet. 0: delivered; positive: nothing this time, call again;
  // negative: no packet will come.
  virtual int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) = 0;

  // Packets the host dropped before this source could read them, as far as it can tell; -1 when
  // it cannot (a capture file drops nothing). Safe to call from any thread.
  virtual int64_t kernelDrops() const { return -1; }

  // When the packet last delivered arrived, in nanoseconds of the system clock since 1970, for
  // a source that knows it better than the time at which the caller stamps it (packets read in
  // batches); 0 when the caller is to take the time itself.
  virtual int64_t arrivalNanoseconds() const { return 0; }

 protected:
  uint16_t port;
  std::string device_ip;
  bool add_multicast = false;
  std::string group_ip;
  std::shared_ptr<LogSink> log;  // never null
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_HPP_
