// Device packets replayed from an MCAP recording of the driver's packet topics, paced as a
// capture is (InputPCAP).
#ifndef TERVANE_DRIVER__INPUT_MCAP_HPP_
#define TERVANE_DRIVER__INPUT_MCAP_HPP_

#include <cstdint>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "tervane_driver/batch_pacer.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/mcap_replay.hpp"

namespace tervane_driver {

class InputMcap : public Input {
 public:
  // `packet_rate` in packets per second. The recording keeps no addresses: `port` and the
  // device address pick nothing, the stream picks the topic.
  InputMcap(uint16_t port, PacketStream stream, const InputSettings& settings, double packet_rate,
            const std::string& filename, const ReplayOptions& options,
            std::shared_ptr<LogSink> log = nullptr);
  ~InputMcap() override = default;

  // Returns 0 or -1.
  int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) override;
  // The time each packet was due by the schedule, as for a capture.
  int64_t arrivalNanoseconds() const override;

 private:
  BatchPacer pacer;  // its schedule starts at construction
  bool paced;
  McapReplay replay;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_MCAP_HPP_
