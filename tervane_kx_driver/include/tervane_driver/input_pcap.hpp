// Device packets replayed from a capture file, picked out by the device's
// address and this source's port and paced at a fixed rate.
#ifndef TERVANE_DRIVER__INPUT_PCAP_HPP_
#define TERVANE_DRIVER__INPUT_PCAP_HPP_

#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "tervane_driver/batch_pacer.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/pcap_replay.hpp"

namespace tervane_driver {

class InputPCAP : public Input {
 public:
  // `packet_rate` in packets per second. The messages go to `log` as
  // warnings (the node binds them to its logger).
  InputPCAP(uint16_t port, const InputSettings& settings, double packet_rate,
            const std::string& filename, const PcapReplay::Options& options,
            std::shared_ptr<LogSink> log = nullptr);
  ~InputPCAP() override = default;

  // Returns 0 or -1.
  int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) override;

  // The time the packet last delivered was due on the schedule; 0 when read_fast.
  int64_t arrivalNanoseconds() const override;

 private:
  BatchPacer pacer;  // its schedule starts at construction
  bool paced;
  PcapReplay replay;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_PCAP_HPP_
