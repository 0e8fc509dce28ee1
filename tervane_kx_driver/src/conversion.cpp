// The two conversions bound into convert_coordinate, and the publication of a
// completed frame, which runs on a pool worker.
#include <pcl_conversions/pcl_conversions.h>

#include <mutex>
#include <sensor_msgs/msg/point_cloud2.hpp>

#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

// Vertical offset of the mirror model, degrees; the variant's is 10.82.
float m_offset = 6.37f;

int32_t tervaneDriver::convertCoordinate(const Firing& lidardata) {
  return SphericalConversion<tervaneDriver>{this}(lidardata);
}

int32_t tervaneDriver::convertCoordinateDistortion(const Firing& lidardata) {
  return MirrorConversion<tervaneDriver>{this, &m_offset}(lidardata);
}

void tervaneDriver::publishPointCloud() {
  std::lock_guard<std::mutex> lock(cloud_mutex);
  // Another task queued for an earlier hand-over may already have sent this
  // frame.
  if (!publish_pending) {
    return;
  }
  // The frame is taken even when it is not sent: the next hand-over queues a
  // task only when none is pending.
  publish_pending = false;
  if (!difop_ready.load()) {
    return;
  }
  publish_cloud->header.frame_id = frame_id;
  publish_cloud->height = 1;
  // Every field of the message is set afresh for each frame; it is kept only for
  // its storage (see cloud_message).
  sensor_msgs::msg::PointCloud2& message = cloud_message;
  pcl::toROSMsg(*publish_cloud, message);
  message.header.stamp = rclcpp::Time(cloudStampNanoseconds(publish_stamp_time), RCL_SYSTEM_TIME);
  pointcloud_pub->publish(message);
}

}  // namespace tervane_driver
