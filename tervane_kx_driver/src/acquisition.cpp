// The acquisition thread: one data packet per cycle, stamped, checked against
// the mode the decoder is bound to and decoded on this thread with no queue in
// between, and the packet-loss check that the decoders run first.
#include <chrono>
#include <memory>
#include <std_msgs/msg/int64.hpp>
#include <thread>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/packet_publisher.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

namespace {

// Rest after the source has said that no packet will come.
constexpr std::chrono::milliseconds kEndOfInputPause{100};

}  // namespace

void tervaneDriver::pollThread() {
  while (keepRunning()) {
    if (!polling()) {
      // A finished replay, or a capture that cannot be read, answers at once
      // every time; resting keeps the loop from taking a whole core and from
      // repeating the source's message as fast as it can be printed. The rest
      // ends early when ROS shuts down.
      rclcpp::sleep_for(kEndOfInputPause);
    }
  }
}

bool tervaneDriver::polling() {
  auto packet = std::make_unique<TervaneKxPacket>();
  int result = msop_input->getPacket(packet);
  while (result > 0) {
    // A silent device keeps the cycle here until the node or the process
    // stops, so that the destructor can join this thread; a stopping source
    // answers at once, and must not be asked again and again.
    if (!keepRunning()) {
      return false;
    }
    result = msop_input->getPacket(packet);
  }
  if (result < 0) {
    return false;
  }

  if (time_synchronization) {
    packet_time = rclcpp::Time(deviceTimeNanoseconds(packet->data.data()), RCL_SYSTEM_TIME);
    packet->stamp = packet_time;
    data_path->current_packet_time = packet_time.seconds();
  } else {
    const rclcpp::Time received = now();
    packet->stamp = received;
    data_path->current_packet_time = received.seconds();
  }
  if (msop_packet_pub) {
    msop_packet_pub->offer(*packet);
  }

  // Returns decoded with a guessed vertical scale, or in a mode the node cannot follow, never
  // reach a published cloud.
  data_path->packet_publishable =
      followDeviceMode(packet->data.data()) && vertical_scale_known.load();
  packet_process(packet);
  return true;
}

void tervaneDriver::checkPacketLoss(const std::unique_ptr<TervaneKxPacket>& packet, int offset,
                                    int count) {
  const auto counter = static_cast<int64_t>(readBigEndian(packet->data.data() + offset, count));
  if (data_path->countPacket(counter) > 0) {
    std_msgs::msg::Int64 message;
    message.data = data_path->total_packet_loss;
    packet_loss_pub->publish(message);
  }
}

}  // namespace tervane_driver
