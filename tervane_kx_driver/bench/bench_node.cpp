// The node's own data path on one core: packets of a full-rate scan through
// packet_process and the conversion as getLidarInformation binds them,
// into the node's clouds, with the frame hand-over to the node's pool.
// Publication is gated off (no device information), so the figure is the
// acquisition thread's share alone; Publication/* measure the pool worker's
// share, a completed frame's publication. Creates a ROS node: run it in a
// network namespace of its own (scripts/bench does).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sstream>
#include <vector>

#include "node_test_peer.hpp"
#include "scan_packets.hpp"
#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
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
  internals(node).msop_input = std::make_shared<OnePacket>(packets[1]);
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
    settings.min_range = internals(node).path.min_range;
    settings.max_range = internals(node).path.max_range;
    settings.scan_start_angle = internals(node).path.scan_start_angle;
    settings.scan_end_angle = internals(node).path.scan_end_angle;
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

  NodeTestPeer peer = internals(node);
  double time = 1.0;
  for (const auto& message : messages) {  // one frame first: the clouds learn its size
    peer.path.current_packet_time = time += 90e-6;
    peer.packet_process(message);
  }
  std::size_t i = 0;
  int64_t total = 0;
  for (auto _ : state) {
    peer.path.current_packet_time = time += 90e-6;
    peer.packet_process(messages[i]);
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

// Publication of a completed frame on the node's pool worker: publishPointCloud
// with the frame handed over as the decoder does, the message filled and handed
// to the middleware (no subscriber, so no delivery). Frames of a scan's size and
// a few percent smaller alternate, as the spread of real frames makes them.
template <bool kDouble>
void BM_Publication(benchmark::State& state) {
  auto packets = bench::scanFrame(kDouble);
  auto node = std::make_shared<tervaneDriver>();
  if (!node->loadParameters()) {
    state.SkipWithError("parameters");
    return;
  }
  NodeTestPeer peer = internals(node);
  DataPath& path = peer.path;
  peer.pointcloud_pub =
      node->create_publisher<sensor_msgs::msg::PointCloud2>("bench_publication", 10);
  peer.difop_ready = true;
  DecodeSettings settings;
  settings.min_range = path.min_range;
  settings.max_range = path.max_range;
  settings.scan_start_angle = path.scan_start_angle;
  settings.scan_end_angle = path.scan_end_angle;
  int64_t returns = 0;
  auto counter = [&returns](const Firing&) { ++returns; };
  double frame_start = 0.0;
  for (const auto& bytes : packets) {
    if (kDouble) {
      decodeRecords<DoubleEcho>(bytes.data(), settings, 0, 0, frame_start, counter, [] {});
    } else {
      decodeRecords<SingleEcho>(bytes.data(), settings, 0, 0, frame_start, counter, [] {});
    }
  }
  std::array<std::shared_ptr<PointCloudXYZIRT>, 2> frames;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f] = std::make_shared<PointCloudXYZIRT>();
    auto other = std::make_shared<PointCloudXYZIRT>();
    const int64_t count = f == 0 ? returns : returns - returns / 32;
    for (int64_t i = 0; i < count; ++i) {
      Firing firing;
      firing.ring = static_cast<int32_t>(i % 4);
      firing.intensity = static_cast<float>(i % 256);
      firing.time = 1e-6 * static_cast<double>(i);
      appendPoint(*frames[f], *other, {0.001 * static_cast<double>(i), 2.0, -1.0}, firing);
    }
  }
  std::size_t f = 0;
  int64_t points = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(path.cloud_mutex);
      path.publish_cloud = frames[f];
      path.publish_stamp_time = 1.0 + static_cast<double>(state.iterations());
      path.publish_pending = true;
    }
    node->publishPointCloud();
    points += static_cast<int64_t>(frames[f]->size());
    bytes += static_cast<int64_t>(frames[f]->size() * sizeof(PointXYZIRT));
    f ^= 1;
  }
  state.SetItemsProcessed(points);
  state.SetBytesProcessed(bytes);
  {
    std::lock_guard<std::mutex> lock(path.cloud_mutex);
    path.publish_cloud = std::make_shared<PointCloudXYZIRT>();
  }
  node.reset();
}

BENCHMARK_TEMPLATE(BM_Publication, false)
    ->Name("Publication/single")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Publication, true)->Name("Publication/double")->Unit(benchmark::kMicrosecond);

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
