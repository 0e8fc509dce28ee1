#include "tervane_driver/packet_publisher.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "tervane_driver/packet_topics.hpp"

namespace tervane_driver {

namespace {

// How long the publishing thread waits for a packet before it looks whether it is to end.
constexpr std::chrono::milliseconds kWaitSlice{100};
// Drops are reported at most this often: a stream of them would flood the log.
constexpr std::chrono::seconds kDropReportInterval{1};

}  // namespace

PacketPublisher::PacketPublisher(rclcpp::Node& node, const std::string& topic, std::size_t depth,
                                 std::size_t ring_size)
    : ring(ring_size),
      publisher(node.create_publisher<Packet>(topic, packet_topics::qos(depth))),
      logger(node.get_logger()),
      thread([this] { run(); }) {}

PacketPublisher::~PacketPublisher() {
  running = false;
  ring.close();
  thread.join();
}

void PacketPublisher::run() {
  Packet message;
  uint64_t reported_drops = 0;
  auto last_report = std::chrono::steady_clock::time_point{};
  bool failure_reported = false;
  while (running) {
    if (!ring.pop([&message](const Packet& packet) { message = packet; }, kWaitSlice)) {
      continue;
    }
    try {
      publisher->publish(message);
    } catch (const std::exception& error) {
      // An exception must not end this thread, and with it the process.
      if (!failure_reported) {
        RCLCPP_WARN(logger, "cannot publish on %s: %s", publisher->get_topic_name(), error.what());
        failure_reported = true;
      }
    }
    const uint64_t drops = ring.drops();
    const auto now = std::chrono::steady_clock::now();
    if (drops != reported_drops && now - last_report >= kDropReportInterval) {
      RCLCPP_WARN(logger, "%llu packets not published on %s: the publication fell behind",
                  static_cast<unsigned long long>(drops), publisher->get_topic_name());
      reported_drops = drops;
      last_report = now;
    }
  }
}

}  // namespace tervane_driver
