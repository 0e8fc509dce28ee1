// The published point. Its memory layout is the byte layout of every point in
// the PointCloud2 message, so it is fixed here and checked at compile time.
#ifndef TERVANE_DRIVER__POINT_TYPES_HPP_
#define TERVANE_DRIVER__POINT_TYPES_HPP_

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cstddef>
#include <cstdint>

namespace tervane_driver {

struct EIGEN_ALIGN16 PointXYZIRT {
  PCL_ADD_POINT4D;  // x, y, z and a fourth float that only pads to 16 bytes
  float intensity;
  std::uint16_t ring;
  // The padding is spelled out so that a value-initialised point has no
  // indeterminate bytes: the whole point is copied into the message.
  std::uint16_t padding_ring;
  float timestamp;
  float padding_timestamp;
  PCL_MAKE_ALIGNED_OPERATOR_NEW
};

static_assert(sizeof(PointXYZIRT) == 32, "a point is 32 bytes in the message");
static_assert(alignof(PointXYZIRT) == 16, "points are 16-byte aligned");
static_assert(offsetof(PointXYZIRT, intensity) == 16, "intensity at byte 16");
static_assert(offsetof(PointXYZIRT, ring) == 20, "ring at byte 20");
static_assert(offsetof(PointXYZIRT, timestamp) == 24, "timestamp at byte 24");

}  // namespace tervane_driver

// The message lists exactly these six fields, in this order.
// clang-format off
POINT_CLOUD_REGISTER_POINT_STRUCT(tervane_driver::PointXYZIRT,
    (float, x, x)
    (float, y, y)
    (float, z, z)
    (float, intensity, intensity)
    (std::uint16_t, ring, ring)
    (float, timestamp, timestamp))
// clang-format on

#endif  // TERVANE_DRIVER__POINT_TYPES_HPP_
