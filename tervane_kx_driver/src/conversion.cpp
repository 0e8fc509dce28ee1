// The two conversions, over the data path's, and the publication of a
// completed frame, which runs on a pool worker.
#include <pcl/common/io.h>
#include <pcl_conversions/pcl_conversions.h>

#include <sensor_msgs/msg/point_cloud2.hpp>
#include <sensor_msgs/msg/point_field.hpp>
#include <string>
#include <vector>

#include "tervane_driver/data_path.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/point_types.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

namespace {

// The field list pcl::toROSMsg gives a cloud of PointXYZIRT: the point's registered
// fields, in order.
const std::vector<sensor_msgs::msg::PointField>& cloudFields() {
  static const std::vector<sensor_msgs::msg::PointField> fields = [] {
    std::vector<sensor_msgs::msg::PointField> list;
    pcl_conversions::fromPCL(pcl::getFields<PointXYZIRT>(), list);
    return list;
  }();
  return fields;
}

// A frame as one row of points, with what pcl::toROSMsg gives it (fields, steps, flags and the
// points' memory as it is, padding included). The bytes are the frame's own, lent to the
// message for its publication by a swap of storage and taken back when the lending ends, so
// that no frame is copied into a message (pcl::toROSMsg copies it, and into storage of its own
// each time, which costs megabytes allocated and faulted in anew). The stamp is the caller's.
class LentCloud {
 public:
  LentCloud(PointCloudXYZIRT& cloud, const std::string& frame_id,
            sensor_msgs::msg::PointCloud2& message)
      : cloud_(cloud), message_(message) {
    const std::size_t count = cloud.size();
    message.header.frame_id = frame_id;
    message.height = 1;
    message.width = static_cast<uint32_t>(count);
    message.fields = cloudFields();
    message.is_bigendian = false;
    message.point_step = sizeof(PointXYZIRT);
    message.row_step = static_cast<uint32_t>(sizeof(PointXYZIRT) * count);
    message.is_dense = cloud.is_dense;
    message.data.clear();
    cloud.points.swapBytes(message.data);
  }
  ~LentCloud() { cloud_.points.swapBytes(message_.data); }
  LentCloud(const LentCloud&) = delete;
  LentCloud& operator=(const LentCloud&) = delete;

 private:
  PointCloudXYZIRT& cloud_;
  sensor_msgs::msg::PointCloud2& message_;
};

}  // namespace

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
    // Every field of the message is set afresh for each frame (see cloud_message).
    sensor_msgs::msg::PointCloud2& message = cloud_message;
    const LentCloud lent(publish_cloud, frame_id, message);
    message.header.stamp = rclcpp::Time(cloudStampNanoseconds(publish_stamp_time), RCL_SYSTEM_TIME);
    pointcloud_pub->publish(message);
    diagnostics_counters.clouds.fetch_add(1, std::memory_order_relaxed);
  });
}

}  // namespace tervane_driver
