// Frame rules of the data path that need none of its state: when a marker completes a frame,
// how much room a new cloud gets, the bound on a frame without end and the stamp of a cloud.
#ifndef TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_
#define TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__FRAME_ASSEMBLY_HPP_
