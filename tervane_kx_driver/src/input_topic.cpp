#include "tervane_driver/input_topic.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "tervane_driver/packet_topics.hpp"

namespace tervane_driver {

namespace {

// Drops are reported at most this often: a stream of them would flood the log.
constexpr std::chrono::seconds kDropReportInterval{1};

}  // namespace

InputTopic::InputTopic(rclcpp::Node& node, const std::string& topic, std::size_t depth,
                       std::size_t ring_size, std::shared_ptr<LogSink> log)
    : Input(0, InputSettings{}, std::move(log)), ring(std::make_shared<PacketRing>(ring_size)) {
  // The sink and the time of the last report are shared, as the ring is: the callback may
  // outlive this source.
  auto last_report = std::make_shared<std::chrono::steady_clock::time_point>();
  subscription = node.create_subscription<tervane_kx_driver::msg::TervaneKxPacket>(
      topic, packet_topics::qos(depth),
      [ring = ring, log = this->log, topic,
       last_report](const tervane_kx_driver::msg::TervaneKxPacket& message) {
        if (ring->push(message) || ring->isClosed()) {
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - *last_report >= kDropReportInterval) {
          *last_report = now;
          log->warning(std::to_string(ring->drops()) + " packets of " + topic +
                       " dropped: the driver fell behind the topic");
        }
      });
}

InputTopic::~InputTopic() { ring->close(); }

int InputTopic::getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) {
  const bool taken = ring->pop(
      [&packet](const tervane_kx_driver::msg::TervaneKxPacket& message) {
        std::copy(message.data.begin(), message.data.end(), packet->data.begin());
      },
      kWaitSlice);
  return taken ? 0 : 1;
}

}  // namespace tervane_driver
