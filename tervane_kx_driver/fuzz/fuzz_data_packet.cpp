// Data packets through the node's own path: the start-up identification that
// binds the decoder and the conversion (and makes the variant switch), then
// one acquisition cycle per packet, with the stamping, the packet-loss check,
// the decoder of the echo mode, the conversion with or without the mirror
// model, the frame hand-over and the publication on the pool.
//
// Input: a header of kHeaderSize bytes, then the packets, 1206 bytes each (a
// short last one is padded with zeros), at most kMaxPackets of them.
//   0      flags: 1 packet-loss check, 2 device time stamps, 4 frame-pair mode
//          from the start, 8 device information accepted (frames are
//          published), 16 range and angle limits from bytes 5-16, 32 the
//          source answers "nothing this time" before each packet, 64 the
//          counters start from bytes 17-36 (as after a long run)
//   1, 2   the device-information bytes 1202 and 1203 (vertical angle scale)
//   3      device-information gate word: 0 none accepted yet, 1 zero, n n*257
//   4      index of the packet before which frame-pair mode is switched on
//   5-8    min_range, float     9-12  max_range, float
//   13-14  scan_start_angle     15-16 scan_end_angle (int16)
//   17-20  frame markers seen   21-28 last packet counter  29-36 packets lost
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_bytes.hpp"
#include "fuzz_node.hpp"
#include "node_test_peer.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/device_info.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/thread_pool.hpp"

namespace {

using tervane_driver::PointCloudXYZIRT;
using tervane_fuzz::kPacketSize;
using tervane_fuzz::tervaneDriver;

constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kMaxPackets = 24;

enum Flags : uint8_t {
  kPacketLoss = 1,
  kDeviceTime = 2,
  kFramePairFromStart = 4,
  kDeviceInfoReady = 8,
  kLimitsFromInput = 16,
  kAnswerAgain = 32,
  kLongRunCounters = 64,
};

struct Fixture {
  tervaneDriver* node;
  std::shared_ptr<tervane_fuzz::ScriptedInput> source;
  // The mirror model's terms for the standard and the variant tilt tables:
  // the node works them out at its first mirror conversion, which is costly,
  // so each set is kept here and lent to the node for the inputs that use it.
  std::array<tervane_driver::DataPath::Table, 2> mirror_terms;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    made->node = tervane_fuzz::wiredNode({rclcpp::Parameter("packet_loss", true)});
    made->source = std::make_shared<tervane_fuzz::ScriptedInput>();
    tervane_driver::internals(*made->node).msop_input = made->source;
    return made;
  }();
  return *f;
}

// The state of a node that has just started, with this input's parameters and
// device information.
void startFresh(tervaneDriver& node, tervane_fuzz::ByteReader& header) {
  namespace di = tervane_driver::device_info;
  tervane_driver::NodeTestPeer peer = tervane_driver::internals(node);
  tervane_driver::DataPath& path = peer.path;
  const uint8_t flags = header.byte();
  const uint8_t scale_selector = header.byte();
  const uint8_t scale_fine = header.byte();
  const uint8_t gate = header.byte();
  header.byte();  // the frame-pair switch, read by the caller
  const float min_range = header.value<float>();
  const float max_range = header.value<float>();
  const int16_t scan_start = header.value<int16_t>();
  const int16_t scan_end = header.value<int16_t>();
  const uint32_t markers = header.value<uint32_t>();
  const uint64_t last_counter = header.value<uint64_t>();
  const uint64_t lost = header.value<uint64_t>();

  peer.packet_loss = (flags & kPacketLoss) != 0;
  peer.time_synchronization = (flags & kDeviceTime) != 0;
  if (flags & kLimitsFromInput) {
    path.min_range = min_range;
    path.max_range = max_range;
    path.scan_start_angle = scan_start;
    path.scan_end_angle = scan_end;
  } else {
    path.min_range = 0.3;
    path.max_range = 150.0;
    path.scan_start_angle = -60;
    path.scan_end_angle = 60;
  }

  path.current_cloud = std::make_shared<PointCloudXYZIRT>();
  path.next_cloud = std::make_shared<PointCloudXYZIRT>();
  path.publish_cloud = std::make_shared<PointCloudXYZIRT>();
  path.sent_clouds.clear();
  path.spare_clouds.clear();
  path.publish_stamp_time = 0.0;
  path.publish_pending = false;
  path.current_cloud_publishable = true;
  path.next_cloud_publishable = true;
  path.packet_publishable = true;
  peer.packet_process = nullptr;
  path.conversion = tervane_driver::Conversion::kNone;
  peer.bound_echo_code = -1;
  peer.mode_held = false;
  node.initTimeStamp();
  path.current_packet_time = 0.0;
  path.last_packet_time = 0.0;
  path.frame_start_time = 0.0;
  path.packet_decoded = false;
  path.current_packet_number = 0;
  if (flags & kLongRunCounters) {
    // Any values a long run can leave: counters are at most 48 bits wide, and
    // the totals only grow.
    path.frame_marker_count = static_cast<int32_t>(markers & 0x7FFFFFFF);
    path.last_packet_number = static_cast<int64_t>(last_counter & 0xFFFFFFFFFFFF);
    path.total_packet_loss = static_cast<int64_t>(lost & 0x7FFFFFFFFFFFFFFF);
  } else {
    path.frame_marker_count = 0;
    path.last_packet_number = -1;
    path.total_packet_loss = 0;
  }

  peer.variant_check_pending = true;
  path.setModel(tervane_driver::kStandardModel);
  peer.difop_gate_word = gate == 0 ? -1 : gate == 1 ? 0 : gate * 257;
  path.vertical_angle_scale = di::verticalAngleScale(scale_selector, scale_fine);
  path.frame_pair_mode = (flags & kFramePairFromStart) != 0;
  peer.difop_ready = (flags & kDeviceInfoReady) != 0;
  peer.vertical_scale_known = (flags & kDeviceInfoReady) != 0;
}

// What frame assembly promises after every packet: a cloud's width counts its
// points, and the second cloud being filled holds the newest points of the
// first (the interval since the latest marker).
void checkClouds(tervaneDriver& node) {
  const tervane_driver::DataPath& path = tervane_driver::internals(node).path;
  const PointCloudXYZIRT& current = *path.current_cloud;
  const PointCloudXYZIRT& next = *path.next_cloud;
  TERVANE_FUZZ_CHECK(current.width == current.points.size());
  TERVANE_FUZZ_CHECK(next.width == next.points.size());
  TERVANE_FUZZ_CHECK(next.points.size() <= current.points.size());
  const std::size_t skip = current.points.size() - next.points.size();
  TERVANE_FUZZ_CHECK(next.points.empty() ||
                     std::memcmp(current.points.data() + skip, next.points.data(),
                                 next.points.size() * sizeof(tervane_driver::PointXYZIRT)) == 0);
  TERVANE_FUZZ_CHECK(path.frame_marker_count >= 0);
  TERVANE_FUZZ_CHECK(path.total_packet_loss >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  tervaneDriver& node = *f.node;
  tervane_driver::NodeTestPeer peer = tervane_driver::internals(node);
  tervane_driver::DataPath& path = peer.path;

  tervane_fuzz::ByteReader header(data, std::min(size, kHeaderSize));
  const uint8_t flags = data != nullptr && size > 0 ? data[0] : 0;
  const std::size_t frame_pair_from = size > 4 ? data[4] : 0xFF;
  startFresh(node, header);

  // The packets; a short last one is completed with zeros.
  std::vector<const uint8_t*> packets;
  std::array<uint8_t, kPacketSize> padded{};
  for (std::size_t at = kHeaderSize; at < size && packets.size() < kMaxPackets; at += kPacketSize) {
    if (size - at >= kPacketSize) {
      packets.push_back(data + at);
    } else {
      std::memcpy(padded.data(), data + at, size - at);
      packets.push_back(padded.data());
    }
  }
  f.source->load(packets, (flags & kAnswerAgain) != 0);

  // The first packet only identifies the device, as at start-up.
  if (!node.getLidarInformation()) {
    TERVANE_FUZZ_CHECK(!peer.packet_process);
    return 0;
  }
  TERVANE_FUZZ_CHECK(peer.packet_process && path.conversion != tervane_driver::Conversion::kNone);
  tervane_driver::DataPath::Table& terms = f.mirror_terms[peer.variant_check_pending ? 0 : 1];
  path.mirror_terms.swap(terms);

  int64_t lost_before = path.total_packet_loss;
  for (std::size_t cycle = 1; cycle < packets.size(); ++cycle) {
    if (cycle == frame_pair_from) {
      path.frame_pair_mode = true;
    }
    TERVANE_FUZZ_CHECK(node.polling());
    checkClouds(node);
    TERVANE_FUZZ_CHECK(path.total_packet_loss >= lost_before);
    lost_before = path.total_packet_loss;
  }
  TERVANE_FUZZ_CHECK(!node.polling());

  tervane_fuzz::drainPool(*peer.thread_pool);
  TERVANE_FUZZ_CHECK(path.publish_cloud == nullptr ||
                     path.publish_cloud->width == path.publish_cloud->points.size());
  for (const auto& cloud : path.sent_clouds) {
    TERVANE_FUZZ_CHECK(cloud->width == cloud->points.size());
  }
  path.mirror_terms.swap(terms);
  return 0;
}
