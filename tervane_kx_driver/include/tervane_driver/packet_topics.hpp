// The topics of raw device packets: the names a driver publishes them under (publish_packets)
// and the history their writers and readers keep, so that a recorder, a bag replay and a driver
// taking its packets from a topic (packets_topic) all agree.
#ifndef TERVANE_DRIVER__PACKET_TOPICS_HPP_
#define TERVANE_DRIVER__PACKET_TOPICS_HPP_

#include <cstddef>
#include <rclcpp/rclcpp.hpp>

namespace tervane_driver {
namespace packet_topics {

// Relative names: they follow the node's namespace and can be remapped.
inline constexpr const char* kDataPackets = "tervane_packets";
inline constexpr const char* kDeviceInfoPackets = "tervane_difop_packets";

// About 0.9 s of data packets at the device's rate (11111 a second): a reader that falls behind
// for that long still gets every one. Device information comes once a second.
inline constexpr std::size_t kDataDepth = 10000;
inline constexpr std::size_t kDeviceInfoDepth = 100;

// Reliable and volatile on both sides: a reliable reader does not match a best-effort writer.
inline rclcpp::QoS qos(std::size_t depth) {
  return rclcpp::QoS(rclcpp::KeepLast(depth)).reliable().durability_volatile();
}

}  // namespace packet_topics
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PACKET_TOPICS_HPP_
