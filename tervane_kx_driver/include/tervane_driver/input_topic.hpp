// Device packets taken from a topic of packet messages: what a driver with publish_packets, or a
// bag replay of its recording, publishes. The subscription's callback copies each message into
// a ring; getPacket takes them out in order. There is no sender to check: whatever is published
// on the topic is taken.
#ifndef TERVANE_DRIVER__INPUT_TOPIC_HPP_
#define TERVANE_DRIVER__INPUT_TOPIC_HPP_

#include <chrono>
#include <cstddef>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>

#include "tervane_driver/input.hpp"
#include "tervane_driver/packet_ring.hpp"

namespace tervane_driver {

class InputTopic : public Input {
 public:
  static constexpr std::chrono::milliseconds kWaitSlice{100};

  // A reliable subscription to `topic` keeping `depth` messages, and a ring of `ring_size`
  // packets between its callback and getPacket. The messages arrive while the node is spun;
  // those the ring has no room for are dropped and reported to `log` as warnings.
  InputTopic(rclcpp::Node& node, const std::string& topic, std::size_t depth, std::size_t ring_size,
             std::shared_ptr<LogSink> log = nullptr);
  ~InputTopic() override;

  // Returns 0 or 1, waiting at most kWaitSlice. The message's stamp is not used: the caller
  // stamps the packet as it stamps one from any other source.
  int getPacket(std::unique_ptr<tervane_kx_driver::msg::TervaneKxPacket>& packet) override;

  // The topic's fully qualified name, after namespace and remapping.
  std::string topicName() const { return subscription->get_topic_name(); }

 private:
  // Shared with the callback, which the executor may still hold when the source is gone.
  std::shared_ptr<PacketRing> ring;
  rclcpp::Subscription<tervane_kx_driver::msg::TervaneKxPacket>::SharedPtr subscription;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__INPUT_TOPIC_HPP_
