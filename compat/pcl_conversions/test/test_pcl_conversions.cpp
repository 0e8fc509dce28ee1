/*
 * Runs small clouds whose values follow from the point index through toROSMsg and fromROSMsg, then
 * compares field lists, geometry, raw bytes, headers and the points read back. The sample
 * coordinates are exact in a float, so the tests can use equality instead of a tolerance. Messages
 * laid out by hand or cut short cover the input that toROSMsg itself does not produce. Each test
 * builds its own clouds and messages, so the tests can run in any order.
 */
#include <gtest/gtest.h>
#include <pcl/point_types.h>
#include <pcl/register_point_struct.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcl_conversions/pcl_conversions.h"

namespace test_points {
// A lidar point as drivers lay them out: PCL's aligned xyz, then a mix of field types.
struct EIGEN_ALIGN16 RingPoint {
  // Takes 16 bytes, x, y, z and a fourth float, so intensity starts at 16 and not at 12. ring
  // follows at 20, and the double's alignment moves timestamp from 22 to 24, which gives a size of
  // 32.
  PCL_ADD_POINT4D;
  float intensity;
  std::uint16_t ring;
  double timestamp;
  PCL_MAKE_ALIGNED_OPERATOR_NEW
};
}  // namespace test_points

// The macro opens PCL's own namespaces, so it has to stand at global scope. The order of the
// entries is the order of the fields in the message, which the field list test relies on.
POINT_CLOUD_REGISTER_POINT_STRUCT(test_points::RingPoint,
                                  (float, x, x)(float, y, y)(float, z, z)(float, intensity,
                                                                          intensity)(
                                      std::uint16_t, ring, ring)(double, timestamp, timestamp))

namespace {

using sensor_msgs::msg::PointCloud2;
using sensor_msgs::msg::PointField;

struct Field {
  std::string name;
  uint32_t offset;
  uint8_t datatype;
};

void expectFields(const PointCloud2& msg, const std::vector<Field>& expected) {
  // The loop below indexes both lists, so a size mismatch has to stop here. ASSERT_EQ leaves only
  // this helper; the calling test goes on.
  ASSERT_EQ(msg.fields.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(msg.fields[i].name, expected[i].name) << i;
    EXPECT_EQ(msg.fields[i].offset, expected[i].offset) << expected[i].name;
    EXPECT_EQ(msg.fields[i].datatype, expected[i].datatype) << expected[i].name;
    EXPECT_EQ(msg.fields[i].count, 1u) << expected[i].name;
  }
}

// push_back keeps width at the number of points and height at 1, so the result is an unorganised
// cloud. With n = 0 no point is added and only the header and the flag are set.
pcl::PointCloud<pcl::PointXYZI> sampleXYZI(size_t n) {
  pcl::PointCloud<pcl::PointXYZI> cloud;
  for (size_t i = 0; i < n; ++i) {
    pcl::PointXYZI p;
    p.x = 0.5f * i;
    p.y = -1.25f * i;
    p.z = 3.0f + i;
    // Wraps at 256: point 300 gets intensity 44.
    p.intensity = static_cast<float>(i % 256);
    cloud.push_back(p);
  }
  cloud.header.frame_id = "kx";
  // The fraction of 123456 microseconds shows whether the digits below a second survive; it has to
  // arrive as 123456000 nanoseconds.
  cloud.header.stamp = 1700000000123456ull;
  cloud.header.seq = 77;
  // PCL's default is true, so a conversion that left the flag out would be noticed.
  cloud.is_dense = false;
  return cloud;
}

TEST(ToROSMsg, FieldListsOfPointTypes) {
  PointCloud2 xyz;
  pcl::PointCloud<pcl::PointXYZ> a;
  a.push_back(pcl::PointXYZ(1, 2, 3));
  pcl::toROSMsg(a, xyz);
  expectFields(xyz, {{"x", 0, PointField::FLOAT32},
                     {"y", 4, PointField::FLOAT32},
                     {"z", 8, PointField::FLOAT32}});
  // Padding is not announced as a field: the three floats fill 12 bytes, and only the step of 16
  // tells a reader where the next point starts.
  EXPECT_EQ(xyz.point_step, 16u);

  PointCloud2 xyzi;
  pcl::toROSMsg(sampleXYZI(1), xyzi);
  expectFields(xyzi, {{"x", 0, PointField::FLOAT32},
                      {"y", 4, PointField::FLOAT32},
                      {"z", 8, PointField::FLOAT32},
                      {"intensity", 16, PointField::FLOAT32}});
  EXPECT_EQ(xyzi.point_step, 32u);

  PointCloud2 ring;
  pcl::PointCloud<test_points::RingPoint> r;
  r.resize(1);
  pcl::toROSMsg(r, ring);
  expectFields(ring, {{"x", 0, PointField::FLOAT32},
                      {"y", 4, PointField::FLOAT32},
                      {"z", 8, PointField::FLOAT32},
                      {"intensity", 16, PointField::FLOAT32},
                      {"ring", 20, PointField::UINT16},
                      {"timestamp", 24, PointField::FLOAT64}});
  EXPECT_EQ(ring.point_step, sizeof(test_points::RingPoint));
}

TEST(ToROSMsg, GeometryFlagsAndBytes) {
  const auto cloud = sampleXYZI(1000);
  PointCloud2 msg;
  pcl::toROSMsg(cloud, msg);
  EXPECT_EQ(msg.height, 1u);
  EXPECT_EQ(msg.width, 1000u);
  EXPECT_EQ(msg.row_step, 32u * 1000u);
  EXPECT_FALSE(msg.is_bigendian);
  EXPECT_FALSE(msg.is_dense);
  ASSERT_EQ(msg.data.size(), 32u * 1000u);
  // The points' memory as it is, padding included.
  EXPECT_EQ(std::memcmp(msg.data.data(), &cloud[0], msg.data.size()), 0);

  // Goes into the message that still holds 1000 points, so each value checked below must have been
  // overwritten. Width times height has to stay the number of points, here 4 x 2 = 8.
  pcl::PointCloud<pcl::PointXYZI> organised = sampleXYZI(8);
  organised.width = 4;
  organised.height = 2;
  organised.is_dense = true;
  pcl::toROSMsg(organised, msg);
  EXPECT_EQ(msg.width, 4u);
  EXPECT_EQ(msg.height, 2u);
  EXPECT_EQ(msg.row_step, 4u * 32u);
  EXPECT_TRUE(msg.is_dense);

  pcl::PointCloud<pcl::PointXYZI> empty;
  pcl::toROSMsg(empty, msg);
  EXPECT_EQ(msg.width, 0u);
  // A default cloud has width and height 0; PCL's conversion describes it as one row of no points.
  EXPECT_EQ(msg.height, 1u);
  EXPECT_TRUE(msg.data.empty());
}

TEST(ToROSMsg, AReusedMessageComesOutAsAFreshOne) {
  PointCloud2 reused;
  pcl::toROSMsg(sampleXYZI(1000), reused);
  reused.header.stamp.sec = 5;
  reused.fields.emplace_back();
  // The sizes shrink, reach zero, grow past the first size and shrink again, so leftovers of a
  // longer message would show. The extra field and the changed stamp set above must vanish in the
  // first round.
  for (const size_t n : {1000u, 10u, 0u, 1500u, 999u}) {
    auto cloud = sampleXYZI(n);
    cloud.header.frame_id = "frame" + std::to_string(n);
    PointCloud2 fresh;
    pcl::toROSMsg(cloud, fresh);
    pcl::toROSMsg(cloud, reused);
    // Both messages come from the same cloud object, so even the padding bytes must agree.
    EXPECT_EQ(reused, fresh) << n;
  }
}

// As in ROS 2, the points go into storage of their own that replaces the message's:
// a message that once held a large cloud does not keep its memory, so a caller
// cannot count on toROSMsg to fill a kept message in place.
TEST(ToROSMsg, TheMessageDoesNotKeepTheStorageItHeld) {
  PointCloud2 msg;
  pcl::toROSMsg(sampleXYZI(1000), msg);
  // Kept for comparing addresses only; the storage behind it is released by the next conversion.
  const std::uint8_t* large = msg.data.data();
  pcl::toROSMsg(sampleXYZI(10), msg);
  // The new bytes are allocated while the message still holds the old ones, so the two addresses
  // cannot coincide by reuse of freed memory.
  EXPECT_NE(msg.data.data(), large);
  EXPECT_LT(msg.data.capacity(), 32u * 1000u);
  EXPECT_EQ(msg.data.size(), 32u * 10u);
}

TEST(Stamps, MicrosecondsAndNanoseconds) {
  struct Case {
    uint64_t pcl_us;
    int32_t sec;
    uint32_t nanosec;
  };
  // The last case stays just under a second: 999999 microseconds are 999999000 nanoseconds and
  // must not carry into sec.
  const Case cases[] = {{0, 0, 0},
                        {1, 0, 1000},
                        {1700000000123456ull, 1700000000, 123456000},
                        {999999, 0, 999999000}};
  for (const auto& c : cases) {
    pcl::PCLHeader h;
    h.stamp = c.pcl_us;
    h.frame_id = "f";
    h.seq = 5;
    const std_msgs::msg::Header ros = pcl_conversions::fromPCL(h);
    EXPECT_EQ(ros.stamp.sec, c.sec) << c.pcl_us;
    EXPECT_EQ(ros.stamp.nanosec, c.nanosec) << c.pcl_us;
    EXPECT_EQ(ros.frame_id, "f");
    const pcl::PCLHeader back = pcl_conversions::toPCL(ros);
    EXPECT_EQ(back.stamp, c.pcl_us);
    EXPECT_EQ(back.seq, 0u);
  }
  // Nanoseconds below a microsecond are cut off, not rounded.
  std_msgs::msg::Header ros;
  ros.stamp.sec = 1;
  ros.stamp.nanosec = 999999999;
  // 1999999999 ns / 1000 gives 1999999; rounding would give 2000000.
  EXPECT_EQ(pcl_conversions::toPCL(ros).stamp, 1999999u);
}

TEST(FromROSMsg, RoundTripIsExact) {
  const auto cloud = sampleXYZI(500);
  PointCloud2 msg;
  pcl::toROSMsg(cloud, msg);
  EXPECT_EQ(msg.header.stamp.sec, 1700000000);
  EXPECT_EQ(msg.header.stamp.nanosec, 123456000u);
  EXPECT_EQ(msg.header.frame_id, "kx");
  pcl::PointCloud<pcl::PointXYZI> back;
  pcl::fromROSMsg(msg, back);
  ASSERT_EQ(back.size(), cloud.size());
  EXPECT_EQ(back.header.stamp, cloud.header.stamp);
  EXPECT_EQ(back.header.frame_id, "kx");
  EXPECT_EQ(back.is_dense, cloud.is_dense);
  // Compares the four fields and not the raw bytes, since padding belongs to no field and need not
  // come back.
  for (size_t i = 0; i < cloud.size(); ++i) {
    EXPECT_EQ(back[i].x, cloud[i].x);
    EXPECT_EQ(back[i].y, cloud[i].y);
    EXPECT_EQ(back[i].z, cloud[i].z);
    EXPECT_EQ(back[i].intensity, cloud[i].intensity);
  }
}

TEST(FromROSMsg, FieldsAreFoundByNameWhateverTheLayout) {
  // z, x, y packed in that order with a 20-byte step: nothing lines up with PointXYZ.
  PointCloud2 msg;
  msg.height = 1;
  msg.width = 3;
  // Each point uses 12 of its 20 bytes; the rest belongs to no field and has to be stepped over.
  msg.point_step = 20;
  msg.row_step = 60;
  for (const auto& f : std::vector<Field>{{"z", 0, 7}, {"x", 4, 7}, {"y", 8, 7}}) {
    PointField pf;
    pf.name = f.name;
    pf.offset = f.offset;
    pf.datatype = f.datatype;
    pf.count = 1;
    msg.fields.push_back(pf);
  }
  msg.data.resize(60);
  for (int i = 0; i < 3; ++i) {
    const float zxy[3] = {10.f + i, 20.f + i, 30.f + i};
    // Point 1 starts at byte 20 and holds z = 11, x = 21, y = 31, so a reader that went by
    // position instead of name would mix up the axes.
    std::memcpy(&msg.data[i * 20], zxy, sizeof(zxy));
  }
  pcl::PointCloud<pcl::PointXYZ> out;
  pcl::fromROSMsg(msg, out);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].z, 10.f + i);
    EXPECT_EQ(out[i].x, 20.f + i);
    EXPECT_EQ(out[i].y, 30.f + i);
  }

  // A point type with fewer fields takes just those.
  PointCloud2 full;
  pcl::toROSMsg(sampleXYZI(4), full);
  pcl::fromROSMsg(full, out);
  ASSERT_EQ(out.size(), 4u);
  // Sample point 3 has y = -1.25 * 3. The message's intensity has no counterpart in PointXYZ and
  // is passed over.
  EXPECT_EQ(out[3].y, -3.75f);
}

TEST(FromROSMsg, TooFewBytesIsAnError) {
  PointCloud2 msg;
  pcl::toROSMsg(sampleXYZI(10), msg);
  msg.data.resize(msg.data.size() - 1);
  pcl::PointCloud<pcl::PointXYZI> out;
  // One row of 10 points needs 32 * 10 = 320 bytes and 319 are left. The size check counts whole
  // points, so a missing padding byte is enough to throw.
  EXPECT_THROW(pcl::fromROSMsg(msg, out), std::invalid_argument);
}

}  // namespace
