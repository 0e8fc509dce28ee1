// The node's own data path on one core: packets of a full-rate scan through
// packet_process and convert_coordinate as getLidarInformation binds them,
// into the node's clouds, with the frame hand-over to the node's pool.
// Publication is gated off (no device information), so the figure is the
// acquisition thread's share alone. Creates a ROS node: run it in a network
// namespace of its own (scripts/bench does).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <sstream>
#include <vector>

#include "scan_packets.hpp"
#include "tervane_driver/input.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {
namespace {

// Delivers one packet, for the start-up identification.
class OnePacket : public Input {
 public:
  explicit OnePacket(const std::array<uint8_t, 1206>& packet) : Input(2368), packet_(packet) {}
  int getPacket(std::unique_ptr<TervaneKxPacket>& packet) override {
    std::memcpy(packet->data.data(), packet_.data(), packet_.size());
    return 0;
  }

 private:
  std::array<uint8_t, 1206> packet_;
};

template <bool kDouble, bool kDeviceCorrects>
void BM_Node(benchmark::State& state) {
  auto packets = bench::scanFrame(kDouble);
  const uint8_t code = static_cast<uint8_t>((kDouble ? 0x02 : 0x01) | (kDeviceCorrects ? 0x10 : 0));
  for (auto& packet : packets) {
    packet[1205] = code;
  }
  auto node = std::make_shared<tervaneDriver>();
  if (!node->loadParameters()) {
    state.SkipWithError("parameters");
    return;
  }
  node->msop_input = std::make_shared<OnePacket>(packets[1]);
  std::streambuf* console = std::cout.rdbuf();
  std::ostringstream discarded;
  std::cout.rdbuf(discarded.rdbuf());
  const bool bound = node->getLidarInformation();
  std::cout.rdbuf(console);
  if (!bound) {
    state.SkipWithError("start-up identification");
    return;
  }

  std::vector<std::unique_ptr<TervaneKxPacket>> messages;
  std::vector<int64_t> returns;
  for (const auto& bytes : packets) {
    auto message = std::make_unique<TervaneKxPacket>();
    std::memcpy(message->data.data(), bytes.data(), bytes.size());
    messages.push_back(std::move(message));
    // Counted with the node's limits, as the decoder applies them.
    DecodeSettings settings;
    settings.min_range = node->min_range;
    settings.max_range = node->max_range;
    settings.scan_start_angle = node->scan_start_angle;
    settings.scan_end_angle = node->scan_end_angle;
    double frame_start = 0.0;
    int64_t count = 0;
    auto counter = [&count](const Firing&) { ++count; };
    if (kDouble) {
      decodeRecords<DoubleEcho>(bytes.data(), settings, 0, 0, frame_start, counter, [] {});
    } else {
      decodeRecords<SingleEcho>(bytes.data(), settings, 0, 0, frame_start, counter, [] {});
    }
    returns.push_back(count);
  }

  double time = 1.0;
  for (const auto& message : messages) {  // one frame first: the clouds learn its size
    node->current_packet_time = time += 90e-6;
    node->packet_process(message);
  }
  std::size_t i = 0;
  int64_t total = 0;
  for (auto _ : state) {
    node->current_packet_time = time += 90e-6;
    node->packet_process(messages[i]);
    total += returns[i];
    if (++i == messages.size()) {
      i = 0;
    }
  }
  state.SetItemsProcessed(total);
  state.counters["returns_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  node.reset();
}

BENCHMARK_TEMPLATE(BM_Node, false, true)->Name("Node/single/convertCoordinate");
BENCHMARK_TEMPLATE(BM_Node, false, false)->Name("Node/single/convertCoordinateDistortion");
BENCHMARK_TEMPLATE(BM_Node, true, true)->Name("Node/double/convertCoordinate");
BENCHMARK_TEMPLATE(BM_Node, true, false)->Name("Node/double/convertCoordinateDistortion");

}  // namespace
}  // namespace tervane_driver

int main(int argc, char** argv) {
  rclcpp::init(1, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
