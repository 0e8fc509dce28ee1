// The two conversions, over the data path's, and the publication of a
// completed frame, which runs on a pool worker.
#include <pcl_conversions/pcl_conversions.h>

#include <sensor_msgs/msg/point_cloud2.hpp>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

int32_t tervaneDriver::convertCoordinate(const Firing& lidardata) {
  data_path->convertSpherical(lidardata);
  return 0;
}

int32_t tervaneDriver::convertCoordinateDistortion(const Firing& lidardata) {
  data_path->convertMirror(lidardata);
  return 0;
}

void tervaneDriver::publishPointCloud() {
  // Another task queued for an earlier hand-over may already have sent this
  // frame.
  data_path->takeFrame([this](PointCloudXYZIRT& publish_cloud, double publish_stamp_time) {
    if (!difop_ready.load()) {
      return;
    }
    publish_cloud.header.frame_id = frame_id;
    publish_cloud.height = 1;
    // Every field of the message is set afresh for each frame; it is kept only
    // for its storage (see cloud_message).
    sensor_msgs::msg::PointCloud2& message = cloud_message;
    pcl::toROSMsg(publish_cloud, message);
    message.header.stamp = rclcpp::Time(cloudStampNanoseconds(publish_stamp_time), RCL_SYSTEM_TIME);
    pointcloud_pub->publish(message);
  });
}

}  // namespace tervane_driver
