// Decoding a data packet into the clouds being filled and closing frames at
// the markers. Written against the node's members by name, so the node's
// decoders, the tests and the benchmarks run the same code; `Node` is the
// driver node or a stand-in with the same members (current_cloud, next_cloud,
// publish_cloud, spare_clouds, cloud_mutex, publish_stamp_time,
// publish_pending, the publishable flags, thread_pool, convert_coordinate, the
// range and angle limits, the decoder's working values, frame_pair_mode,
// vertical_angle_scale, publishPointCloud, and for the conversions below the
// trigonometry tables, tilt tables and mirror_terms).
#ifndef TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_
#define TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/packet_decoding.hpp"

namespace tervane_driver {

// Both clouds being filled receive every point, so at a marker the second one
// holds exactly the interval since the previous marker.
struct FrameRotation {
  bool publish;         // hand the current cloud over and queue its publication
  bool carry_interval;  // the new current cloud is the old second one
};

// In frame-pair mode each published cloud spans the last two marker
// intervals, so nothing is complete at the first marker.
inline FrameRotation frameRotation(bool frame_pair_mode, int32_t frame_marker_count) {
  if (!frame_pair_mode) {
    return {true, false};
  }
  return {frame_marker_count > 1, true};
}

// Capacity for a new cloud, from the cloud that was just completed: it held as
// many intervals as the new one will. The margin absorbs the frame-to-frame
// spread of the point count without a regrowth.
inline std::size_t frameReserve(std::size_t completed_points) {
  return completed_points + completed_points / 8;
}

// Far more returns than any frame of the device holds (the longest, a quarter-rate sweep in
// double echo, has under 900000). Without a bound, a stream whose frame markers stop would grow
// the two clouds being filled by about 100 MB a second until memory runs out; past it, returns
// are dropped until the next marker.
inline constexpr std::size_t kMaxFramePoints = 2000000;

// Stamps above the 32-bit second range are counted from 1900 and are moved
// to 1970. The result is truncated toward zero to whole nanoseconds.
inline int64_t cloudStampNanoseconds(double seconds) {
  if (seconds > 2147483647.0) {
    seconds -= 2208988800.0;
  }
  return static_cast<int64_t>(seconds * 1e9);
}

template <typename Cloud>
std::shared_ptr<Cloud> newCloud(std::size_t capacity) {
  auto cloud = std::make_shared<Cloud>();
  cloud->points.reserve(capacity);
  return cloud;
}

// A cloud that leaves the node at a marker is kept, emptied, for the next new
// cloud: a frame's points take megabytes, and memory fresh from the system
// costs a page fault for every 128 points written into it. Only a cloud that
// no one else holds is kept (a test may keep what was published).
template <typename Node, typename Cloud>
void recycleCloud(Node& node, std::shared_ptr<Cloud>&& cloud) {
  if (cloud == nullptr || cloud.use_count() != 1) {
    cloud.reset();
    return;
  }
  auto points = std::move(cloud->points);
  points.clear();
  // Everything else as in a cloud just made.
  *cloud = Cloud();
  cloud->points = std::move(points);
  node.spare_clouds.push_back(std::move(cloud));
}

// A new empty cloud for a frame like the one of `completed_points` that just
// ended, on storage kept from an earlier frame when there is some of a fitting
// size. Kept storage that already holds such a frame is taken as it is: the
// margin of frameReserve is for the spread of the frame size, and growing it
// by a few points would cost the very fresh memory that recycling avoids.
template <typename Node>
auto takeCloud(Node& node, std::size_t completed_points) {
  using Cloud = typename decltype(node.current_cloud)::element_type;
  const std::size_t capacity = frameReserve(completed_points);
  while (!node.spare_clouds.empty()) {
    std::shared_ptr<Cloud> cloud = std::move(node.spare_clouds.back());
    node.spare_clouds.pop_back();
    // Far more room than a frame needs is given back rather than held.
    if (cloud->points.capacity() <= 2 * capacity + 1024) {
      if (cloud->points.capacity() < completed_points) {
        cloud->points.reserve(capacity);
      }
      return cloud;
    }
  }
  return newCloud<Cloud>(capacity);
}

// The frame marker has just set frame_start_time.
template <typename Node>
void closeFrame(Node& node) {
  using Cloud = typename decltype(node.current_cloud)::element_type;
  // Only whether more than one marker was seen matters, so the count stops at
  // its largest value: a stream of markers would otherwise overflow it within
  // half an hour, and frame pairs would no longer be published.
  if (node.frame_marker_count < INT32_MAX) {
    ++node.frame_marker_count;
  }
  const FrameRotation rotation =
      frameRotation(node.frame_pair_mode.load(), node.frame_marker_count);
  // A frame holding a return that must not go out ends like one never complete.
  const bool publish = rotation.publish && node.current_cloud_publishable;
  const std::size_t completed_points = node.current_cloud->size();
  std::shared_ptr<Cloud> replaced;
  if (publish) {
    bool queued;
    {
      std::lock_guard<std::mutex> lock(node.cloud_mutex);
      // A frame still waiting here was never published and now never will be.
      replaced = std::move(node.publish_cloud);
      node.publish_cloud = node.current_cloud;
      node.publish_stamp_time = node.frame_start_time;
      queued = node.publish_pending;
      node.publish_pending = true;
    }
    // The task already queued publishes this newer frame: however fast markers
    // come, the pool holds at most one publication.
    if (!queued) {
      node.thread_pool->enqueue([&node] { node.publishPointCloud(); });
    }
  } else {
    recycleCloud(node, std::move(node.current_cloud));
  }
  // `replaced` is emptied after the lock, so releasing a frame's points never
  // holds up a worker; no worker touches it once it has left publish_cloud.
  recycleCloud(node, std::move(replaced));
  std::shared_ptr<Cloud> released = std::move(node.next_cloud);
  if (rotation.carry_interval) {
    node.current_cloud = std::move(released);
    node.current_cloud_publishable = node.next_cloud_publishable;
  } else {
    recycleCloud(node, std::move(released));
    node.current_cloud = takeCloud(node, completed_points);
    node.current_cloud_publishable = node.packet_publishable;
  }
  node.next_cloud = takeCloud(node, completed_points);
  node.next_cloud_publishable = node.packet_publishable;
}

// The two conversions as start-up binds them into convert_coordinate, each
// with the node as receiver; the node's convertCoordinate and
// convertCoordinateDistortion are these same bodies. As named types they let
// the decoder recognise the binding and call it directly, where it is
// inlined, instead of making two indirect calls per return through the
// type-erased function object.
template <typename Node>
struct SphericalConversion {
  Node* node;
  int32_t operator()(const Firing& firing) const {
    appendPoint(*node->current_cloud, *node->next_cloud,
                sphericalToCartesian(firing, node->cos_table.data(), node->sin_table.data()),
                firing);
    return 0;
  }
};

template <typename Node>
struct MirrorConversion {
  Node* node;
  const float* offset;  // the vertical offset in degrees, read at every return
  int32_t operator()(const Firing& firing) const {
    // The tilt tables are final once acquisition runs (the variant switch is
    // made at start-up), so the terms are worked out once, at the first return.
    if (node->mirror_terms.empty()) {
      node->mirror_terms.resize(kMirrorTermsSize);
      fillMirrorTerms(node->mirror_terms.data(), node->cos_table.data(), node->sin_table.data(),
                      node->tilt_cos.data(), node->tilt_sin.data());
    }
    appendPoint(*node->current_cloud, *node->next_cloud,
                mirrorToCartesianTabled(firing, node->cos_table.data(), node->sin_table.data(),
                                        node->mirror_terms.data(), *offset),
                firing);
    return 0;
  }
};

// Decodes one packet whose time is node.current_packet_time. The counter check,
// which differs between the echo modes, is the caller's.
template <typename Echo, typename Node>
void decodeDataPacket(Node& node, const uint8_t* data, float distance_acc) {
  DecodeSettings settings;
  settings.min_range = node.min_range;
  settings.max_range = node.max_range;
  settings.scan_start_angle = node.scan_start_angle;
  settings.scan_end_angle = node.scan_end_angle;
  settings.distance_acc = distance_acc;
  settings.vertical_angle_scale = node.vertical_angle_scale.load();
  // The frames this packet's returns go into may not be published; those
  // begun at its markers are marked as they are made.
  if (!node.packet_publishable) {
    node.current_cloud_publishable = false;
    node.next_cloud_publishable = false;
  }
  const double time = node.current_packet_time;
  // The first packet has no predecessor: a zero time step keeps its record
  // times, and any marker in it, meaningful.
  const double last_time = node.packet_decoded ? node.last_packet_time : time;
  const auto on_marker = [&node] { closeFrame(node); };
  // The binding is looked at once per packet; any other callable is called
  // through the function object, an empty one raising bad_function_call.
  if (node.current_cloud->size() >= kMaxFramePoints) {
    // A frame without end: only a marker changes anything, and the returns after a marker in
    // this packet belong to the new frame.
    decodeRecords<Echo>(
        data, settings, last_time, time, node.frame_start_time,
        [&node](const Firing& firing) {
          if (node.current_cloud->size() < kMaxFramePoints) {
            node.convert_coordinate(firing);
          }
        },
        on_marker);
  } else if (const auto* spherical =
                 node.convert_coordinate.template target<SphericalConversion<Node>>()) {
    const SphericalConversion<Node> convert = *spherical;
    decodeRecords<Echo>(
        data, settings, last_time, time, node.frame_start_time,
        [convert](const Firing& firing) { convert(firing); }, on_marker);
  } else if (const auto* mirror =
                 node.convert_coordinate.template target<MirrorConversion<Node>>()) {
    const MirrorConversion<Node> convert = *mirror;
    decodeRecords<Echo>(
        data, settings, last_time, time, node.frame_start_time,
        [convert](const Firing& firing) { convert(firing); }, on_marker);
  } else {
    decodeRecords<Echo>(
        data, settings, last_time, time, node.frame_start_time,
        [&node](const Firing& firing) { node.convert_coordinate(firing); }, on_marker);
  }
  node.last_packet_time = time;
  node.packet_decoded = true;
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_
