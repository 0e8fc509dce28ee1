// Conversions between PCL's point clouds and headers and their sensor_msgs / std_msgs forms,
// with the names, signatures and results of the ROS 2 pcl_conversions package.
#ifndef PCL_CONVERSIONS__PCL_CONVERSIONS_H_
#define PCL_CONVERSIONS__PCL_CONVERSIONS_H_

#include <pcl/PCLHeader.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/PCLPointField.h>
#include <pcl/conversions.h>
#include <pcl/point_cloud.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rclcpp/time.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "sensor_msgs/msg/point_field.hpp"
#include "std_msgs/msg/header.hpp"

namespace pcl_conversions {

// Stamps: PCL counts microseconds since the epoch, ROS nanoseconds.

inline void fromPCL(const std::uint64_t& pcl_stamp, rclcpp::Time& stamp) {
  stamp = rclcpp::Time(static_cast<int64_t>(pcl_stamp * 1000ull));
}

inline void toPCL(const rclcpp::Time& stamp, std::uint64_t& pcl_stamp) {
  pcl_stamp = static_cast<std::uint64_t>(stamp.nanoseconds()) / 1000ull;
}

inline rclcpp::Time fromPCL(const std::uint64_t& pcl_stamp) {
  rclcpp::Time stamp;
  fromPCL(pcl_stamp, stamp);
  return stamp;
}

inline std::uint64_t toPCL(const rclcpp::Time& stamp) {
  std::uint64_t pcl_stamp;
  toPCL(stamp, pcl_stamp);
  return pcl_stamp;
}

// Headers: ROS 2 has no sequence number; it is dropped one way and zero the other.

inline void fromPCL(const pcl::PCLHeader& pcl_header, std_msgs::msg::Header& header) {
  rclcpp::Time time_stamp;
  fromPCL(pcl_header.stamp, time_stamp);
  header.stamp = time_stamp;
  header.frame_id = pcl_header.frame_id;
}

inline void toPCL(const std_msgs::msg::Header& header, pcl::PCLHeader& pcl_header) {
  toPCL(rclcpp::Time(header.stamp), pcl_header.stamp);
  pcl_header.seq = 0;
  pcl_header.frame_id = header.frame_id;
}

inline std_msgs::msg::Header fromPCL(const pcl::PCLHeader& pcl_header) {
  std_msgs::msg::Header header;
  fromPCL(pcl_header, header);
  return header;
}

inline pcl::PCLHeader toPCL(const std_msgs::msg::Header& header) {
  pcl::PCLHeader pcl_header;
  toPCL(header, pcl_header);
  return pcl_header;
}

// Point fields.

inline void fromPCL(const pcl::PCLPointField& pcl_pf, sensor_msgs::msg::PointField& pf) {
  pf.name = pcl_pf.name;
  pf.offset = pcl_pf.offset;
  pf.datatype = pcl_pf.datatype;
  pf.count = pcl_pf.count;
}

inline void fromPCL(const std::vector<pcl::PCLPointField>& pcl_pfs,
                    std::vector<sensor_msgs::msg::PointField>& pfs) {
  pfs.resize(pcl_pfs.size());
  for (size_t i = 0; i < pcl_pfs.size(); ++i) fromPCL(pcl_pfs[i], pfs[i]);
}

inline void toPCL(const sensor_msgs::msg::PointField& pf, pcl::PCLPointField& pcl_pf) {
  pcl_pf.name = pf.name;
  pcl_pf.offset = pf.offset;
  pcl_pf.datatype = pf.datatype;
  pcl_pf.count = pf.count;
}

inline void toPCL(const std::vector<sensor_msgs::msg::PointField>& pfs,
                  std::vector<pcl::PCLPointField>& pcl_pfs) {
  pcl_pfs.resize(pfs.size());
  for (size_t i = 0; i < pfs.size(); ++i) toPCL(pfs[i], pcl_pfs[i]);
}

// PCLPointCloud2 and PointCloud2.

inline void copyPCLPointCloud2MetaData(const pcl::PCLPointCloud2& pcl_pc2,
                                       sensor_msgs::msg::PointCloud2& pc2) {
  fromPCL(pcl_pc2.header, pc2.header);
  pc2.height = pcl_pc2.height;
  pc2.width = pcl_pc2.width;
  fromPCL(pcl_pc2.fields, pc2.fields);
  pc2.is_bigendian = pcl_pc2.is_bigendian;
  pc2.point_step = pcl_pc2.point_step;
  pc2.row_step = pcl_pc2.row_step;
  pc2.is_dense = pcl_pc2.is_dense;
}

inline void fromPCL(const pcl::PCLPointCloud2& pcl_pc2, sensor_msgs::msg::PointCloud2& pc2) {
  copyPCLPointCloud2MetaData(pcl_pc2, pc2);
  pc2.data = pcl_pc2.data;
}

inline void moveFromPCL(pcl::PCLPointCloud2& pcl_pc2, sensor_msgs::msg::PointCloud2& pc2) {
  copyPCLPointCloud2MetaData(pcl_pc2, pc2);
  pc2.data.swap(pcl_pc2.data);
}

inline void copyPointCloud2MetaData(const sensor_msgs::msg::PointCloud2& pc2,
                                    pcl::PCLPointCloud2& pcl_pc2) {
  toPCL(pc2.header, pcl_pc2.header);
  pcl_pc2.height = pc2.height;
  pcl_pc2.width = pc2.width;
  toPCL(pc2.fields, pcl_pc2.fields);
  pcl_pc2.is_bigendian = pc2.is_bigendian;
  pcl_pc2.point_step = pc2.point_step;
  pcl_pc2.row_step = pc2.row_step;
  pcl_pc2.is_dense = pc2.is_dense;
}

inline void toPCL(const sensor_msgs::msg::PointCloud2& pc2, pcl::PCLPointCloud2& pcl_pc2) {
  copyPointCloud2MetaData(pc2, pcl_pc2);
  pcl_pc2.data = pc2.data;
}

inline void moveToPCL(sensor_msgs::msg::PointCloud2& pc2, pcl::PCLPointCloud2& pcl_pc2) {
  copyPointCloud2MetaData(pc2, pcl_pc2);
  pcl_pc2.data.swap(pc2.data);
}

}  // namespace pcl_conversions

namespace pcl {

// The points of a cloud into a PointCloud2: one block copy of the points (struct padding
// included), fields in the point type's registration order, point_step = sizeof(T).
// As in the ROS 2 package, the bytes go into storage of their own, which then replaces the
// message's: whatever the message held, its earlier storage included, is released. A caller
// that wants to keep one buffer from message to message has to fill the data itself.
template <typename T>
void toROSMsg(const pcl::PointCloud<T>& pcl_cloud, sensor_msgs::msg::PointCloud2& cloud) {
  pcl::PCLPointCloud2 pcl_pc2;
  pcl::toPCLPointCloud2(pcl_cloud, pcl_pc2);
  pcl_conversions::moveFromPCL(pcl_pc2, cloud);
}

// PCL's fromPCLPointCloud2, reading the message's bytes in place instead of a copy of them.
// Throws std::invalid_argument if the message holds fewer bytes than its rows claim.
template <typename T>
void fromROSMsg(const sensor_msgs::msg::PointCloud2& cloud, pcl::PointCloud<T>& pcl_cloud) {
  pcl::PCLPointCloud2 meta;
  pcl_conversions::copyPointCloud2MetaData(cloud, meta);
  if (cloud.height > 0 && cloud.width > 0 &&
      (cloud.data.size() < static_cast<size_t>(cloud.row_step) * (cloud.height - 1) +
                               static_cast<size_t>(cloud.point_step) * cloud.width)) {
    throw std::invalid_argument("PointCloud2 holds fewer data bytes than its rows need");
  }
  pcl::MsgFieldMap field_map;
  pcl::createMapping<T>(meta.fields, field_map);

  pcl_cloud.header = meta.header;
  pcl_cloud.width = meta.width;
  pcl_cloud.height = meta.height;
  pcl_cloud.is_dense = meta.is_dense == 1;
  pcl_cloud.resize(static_cast<size_t>(meta.width) * meta.height);
  if (pcl_cloud.empty()) return;
  auto* out = reinterpret_cast<std::uint8_t*>(&pcl_cloud[0]);
  const std::uint8_t* in = cloud.data.data();

  if (field_map.size() == 1 && field_map[0].serialized_offset == 0 &&
      field_map[0].struct_offset == 0 && field_map[0].size == meta.point_step &&
      field_map[0].size == sizeof(T)) {
    const size_t out_row_step = sizeof(T) * pcl_cloud.width;
    if (meta.row_step == out_row_step) {
      std::memcpy(out, in, out_row_step * pcl_cloud.height);
    } else {
      for (std::uint32_t row = 0; row < meta.height; ++row) {
        std::memcpy(out + row * out_row_step, in + static_cast<size_t>(row) * meta.row_step,
                    out_row_step);
      }
    }
    return;
  }
  for (std::uint32_t row = 0; row < meta.height; ++row) {
    const std::uint8_t* row_data = in + static_cast<size_t>(row) * meta.row_step;
    for (std::uint32_t col = 0; col < meta.width; ++col) {
      const std::uint8_t* point = row_data + static_cast<size_t>(col) * meta.point_step;
      for (const pcl::detail::FieldMapping& mapping : field_map) {
        std::memcpy(out + mapping.struct_offset, point + mapping.serialized_offset, mapping.size);
      }
      out += sizeof(T);
    }
  }
}

template <typename T>
void moveFromROSMsg(sensor_msgs::msg::PointCloud2& cloud, pcl::PointCloud<T>& pcl_cloud) {
  fromROSMsg(cloud, pcl_cloud);
}

}  // namespace pcl

#endif  // PCL_CONVERSIONS__PCL_CONVERSIONS_H_
