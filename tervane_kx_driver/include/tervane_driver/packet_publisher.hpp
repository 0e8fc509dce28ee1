// The node's raw packets on a topic (publish_packets), for a recorder and for a driver that takes
// its packets from that topic. The packet goes through a ring to a thread of its own, which
// publishes it: the acquisition only copies it and never waits for the publication.
#ifndef TERVANE_DRIVER__PACKET_PUBLISHER_HPP_
#define TERVANE_DRIVER__PACKET_PUBLISHER_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <thread>

#include "tervane_driver/packet_ring.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"

namespace tervane_driver {

class PacketPublisher {
 public:
  using Packet = tervane_kx_driver::msg::TervaneKxPacket;

  // A ring of `ring_size` packets, and a reliable writer on `topic` keeping `depth` of them.
  PacketPublisher(rclcpp::Node& node, const std::string& topic, std::size_t depth,
                  std::size_t ring_size);
  // Packets not yet published are discarded.
  ~PacketPublisher();

  PacketPublisher(const PacketPublisher&) = delete;
  PacketPublisher& operator=(const PacketPublisher&) = delete;

  // Never waits: with the ring full the packet is dropped, counted and reported.
  void offer(const Packet& packet) { ring.push(packet); }

  uint64_t drops() const { return ring.drops(); }

 private:
  void run();

  PacketRing ring;
  rclcpp::Publisher<Packet>::SharedPtr publisher;
  rclcpp::Logger logger;
  std::atomic<bool> running{true};
  std::thread thread;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PACKET_PUBLISHER_HPP_
