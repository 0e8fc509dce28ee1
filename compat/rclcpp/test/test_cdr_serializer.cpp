// The encoder against hand-computed bytes of the wire format peers expect, and its reader
// against what peers may send (other byte order, padding, damage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cdr_serializer.hpp"
#include "compat_test_interfaces/msg/empty.hpp"
#include "compat_test_interfaces/msg/kitchen.hpp"
#include "compat_test_interfaces/srv/data_port.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"
#include "rosidl_typesupport_introspection_cpp/identifier.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_msgs/msg/int64.hpp"
#include "std_msgs/msg/string.hpp"

namespace cdr = rclcpp::detail::cdr;
using Bytes = std::vector<uint8_t>;

namespace {

template <typename T>
const cdr::MessageMembers& membersOf() {
  // Asks the generic handle of T for its introspection variant. The cast below is valid only for
  // that identifier, since data points to a different structure for other type supports.
  const rosidl_message_type_support_t* h =
      get_message_typesupport_handle(rosidl_typesupport_cpp::get_message_type_support_handle<T>(),
                                     rosidl_typesupport_introspection_cpp::typesupport_identifier);
  return *static_cast<const cdr::MessageMembers*>(h->data);
}

template <typename T>
Bytes encode(const T& msg) {
  const auto& type = membersOf<T>();
  // The buffer gets exactly the computed size. The check below then requires the write pass to
  // fill it completely, so each test that encodes also compares the two passes.
  Bytes out(cdr::serializedSize(type, &msg));
  EXPECT_EQ(cdr::serialize(type, &msg, out.data(), out.size()), out.size());
  return out;
}

template <typename T>
bool decode(const Bytes& in, T& msg) {
  return cdr::deserialize(membersOf<T>(), in.data(), in.size(), &msg);
}

sensor_msgs::msg::PointCloud2 smallCloud() {
  sensor_msgs::msg::PointCloud2 c;
  c.header.stamp.sec = 1;
  c.header.stamp.nanosec = 2;
  c.header.frame_id = "ab";
  c.height = 1;
  c.width = 2;
  sensor_msgs::msg::PointField f;
  f.name = "x";
  f.offset = 0;
  f.datatype = sensor_msgs::msg::PointField::FLOAT32;
  f.count = 1;
  c.fields.push_back(f);
  c.is_bigendian = false;
  // One point is a single FLOAT32 of 4 bytes, so a row of width 2 takes 8 bytes, the same as the
  // length of data.
  c.point_step = 4;
  c.row_step = 8;
  c.data = {1, 2, 3, 4, 5, 6, 7, 8};
  c.is_dense = true;
  return c;
}

// 77 bytes in all. Alignment counts from the end of the 4-byte header, and a string's length
// includes its terminating zero, so "ab" has length 3. Tests below patch this array by offset, for
// instance the data count at 64, so a change of layout here means changing those offsets too.
const Bytes kSmallCloud = {
    0x00, 0x01, 0x00, 0x00,                          // encapsulation: plain CDR, little endian
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // stamp
    0x03, 0x00, 0x00, 0x00, 'a',  'b',  0x00, 0x00,  // frame_id "ab", 1 byte padding
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // height, width
    0x01, 0x00, 0x00, 0x00,                          // one field
    0x02, 0x00, 0x00, 0x00, 'x',  0x00, 0x00, 0x00,  // name "x", 2 bytes padding
    0x00, 0x00, 0x00, 0x00,                          // offset
    0x07, 0x00, 0x00, 0x00,                          // datatype FLOAT32, 3 bytes padding
    0x01, 0x00, 0x00, 0x00,                          // count
    0x00, 0x00, 0x00, 0x00,                          // is_bigendian, 3 bytes padding
    0x04, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // point_step, row_step
    0x08, 0x00, 0x00, 0x00, 1,    2,    3,    4,     // data
    5,    6,    7,    8,                             //
    0x01,                                            // is_dense
};

compat_test_interfaces::msg::Kitchen fullKitchen() {
  compat_test_interfaces::msg::Kitchen k;
  k.flag = true;
  k.b = 0xfe;
  k.c = 'C';
  // All eight bytes differ from zero, so a wrong offset or byte order shows in the golden test of
  // this field.
  k.i64 = -0x0102030405060708LL;
  k.i8 = -5;
  k.f64 = 3.25;
  k.u16 = 0xbeef;
  k.f32 = -1.5f;
  k.i16 = -300;
  k.u32 = 0xdeadbeef;
  k.i32 = -123456;
  k.u64 = 0xfedcba9876543210ULL;
  k.u8 = 7;
  k.text = "hello";
  k.bounded_text = "short";
  k.wide = u"w\u00e9";
  k.fixed_doubles = {1.0, -2.0, 1e300};
  k.fixed_strings = {"", "two"};
  k.seq_i16 = {1, -2, 3};
  k.seq_bools = {true, false, true};
  k.fixed_bools = {false, true, true, false};
  k.bounded_bytes = {9, 8, 7};
  k.seq_strings = {"a", "", "ccc"};
  k.stamp.sec = -1;
  k.stamp.nanosec = 999999999;
  // The first element keeps its defaults and only the second is set, so swapped or skipped
  // elements would not compare equal.
  k.stamps.resize(2);
  k.stamps[1].sec = 42;
  k.fixed_stamps[0].nanosec = 5;
  k.tail = 0x55;
  return k;
}

}  // namespace

TEST(CdrGolden, StringHello) {
  std_msgs::msg::String s;
  // Five letters and the terminating zero make the length 6. The message ends right after that
  // zero, with no padding up to a multiple of four.
  s.data = "hello";
  EXPECT_EQ(encode(s),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o', 0x00}));
}

TEST(CdrGolden, DataPortRequest) {
  compat_test_interfaces::srv::DataPort::Request r;
  // 2368 is 0x0940, which goes out as 40 09 00 00 with the low byte first.
  r.data_port = 2368;
  EXPECT_EQ(encode(r), (Bytes{0x00, 0x01, 0x00, 0x00, 0x40, 0x09, 0x00, 0x00}));
}

TEST(CdrGolden, SmallPointCloud2) { EXPECT_EQ(encode(smallCloud()), kSmallCloud); }

TEST(CdrGolden, EmptyMessageIsOneZeroByte) {
  EXPECT_EQ(encode(compat_test_interfaces::msg::Empty()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST(CdrGolden, Int64IsAlignedToEightAfterAByte) {
  // flag(1) b(1) c(1) pad(5) i64(8): XCDR1 aligns 8-byte values to 8.
  const Bytes out = encode(fullKitchen());
  // The value starts at byte 12, which is 8 bytes past the header. Negating 0x0102030405060708
  // inverts its bits and adds one: the low byte 08 becomes f8, and 07 to 01 become f8 to fe.
  const Bytes head = {0x00, 0x01, 0x00, 0x00, 0x01, 0xfe, 'C',  0,    0,    0,
                      0,    0,    0xf8, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe};
  ASSERT_GE(out.size(), head.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
}

TEST(CdrRoundTrip, EveryFieldKind) {
  const auto k = fullKitchen();
  compat_test_interfaces::msg::Kitchen back;
  back.empty_seq = {1, 2};  // must come back empty
  ASSERT_TRUE(decode(encode(k), back));
  EXPECT_EQ(back, k);
}

TEST(CdrRoundTrip, LargeCloudDataIsExact) {
  auto c = smallCloud();
  // 166000 points of 32 bytes make 5312000 bytes of data.
  c.width = 166000;
  c.point_step = 32;
  c.row_step = c.width * c.point_step;
  c.data.resize(c.row_step);
  // i * 131 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern every 512 bytes, so a
  // block copied from 512 bytes away does not compare equal.
  for (size_t i = 0; i < c.data.size(); ++i) c.data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  sensor_msgs::msg::PointCloud2 back;
  ASSERT_TRUE(decode(encode(c), back));
  EXPECT_EQ(back, c);
}

TEST(CdrRead, CountsTheBytesAfterTheMessage) {
  // Padding (up to three bytes) or more: the reader says how many, the caller decides.
  for (size_t extra : {0, 1, 2, 3, 4, 16}) {
    Bytes in = kSmallCloud;
    in.insert(in.end(), extra, 0);
    sensor_msgs::msg::PointCloud2 back;
    // 99 matches none of the cases, so a reader that leaves the count untouched fails the test.
    size_t trailing = 99;
    ASSERT_TRUE(cdr::deserialize(membersOf<sensor_msgs::msg::PointCloud2>(), in.data(), in.size(),
                                 &back, &trailing))
        << extra;
    EXPECT_EQ(back, smallCloud());
    EXPECT_EQ(trailing, extra);
  }
}

TEST(CdrRead, EveryTruncationIsRejected) {
  // Runs from no bytes at all to 76 of 77, where only the final is_dense is missing.
  for (size_t n = 0; n < kSmallCloud.size(); ++n) {
    sensor_msgs::msg::PointCloud2 back;
    EXPECT_FALSE(decode(Bytes(kSmallCloud.begin(), kSmallCloud.begin() + n), back)) << n;
  }
}

TEST(CdrRead, BigEndianPayloads) {
  std_msgs::msg::Int64 v;
  // The second header byte selects the byte order: 0 means big endian, 1 little endian.
  ASSERT_TRUE(
      decode(Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, v));
  EXPECT_EQ(v.data, 0x0102030405060708LL);

  std_msgs::msg::String s;
  ASSERT_TRUE(decode(Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'h', 'i', 0x00}, s));
  EXPECT_EQ(s.data, "hi");

  sensor_msgs::msg::PointCloud2 c;
  Bytes be = kSmallCloud;
  be[1] = 0x00;
  // Rewrite every 4-byte integer of the small cloud in big-endian order.
  for (size_t off : {4, 8, 12, 20, 24, 28, 32, 40, 48, 56, 60, 64}) {
    // The two swaps reverse one 4-byte integer. Offsets 44 and 52 are not in the list because they
    // hold a single byte followed by padding, and the point data after offset 68 are single bytes
    // too.
    std::swap(be[off], be[off + 3]);
    std::swap(be[off + 1], be[off + 2]);
  }
  ASSERT_TRUE(decode(be, c));
  EXPECT_EQ(c, smallCloud());
}

struct BadCase {
  const char* what;
  Bytes bytes;
};

TEST(CdrRead, RejectsMalformedInput) {
  // The third case announces 0x10, or 16, bytes where only two follow. The last one stops inside
  // the 4-byte header.
  const BadCase cases[] = {
      {"unknown encapsulation kind", {0x00, 0x02, 0x00, 0x00, 0x40, 0x09, 0x00, 0x00}},
      {"first header byte not zero", {0x01, 0x01, 0x00, 0x00, 0x40, 0x09, 0x00, 0x00}},
      {"string longer than payload", {0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 'a', 0}},
      {"no header", {0x00, 0x01}},
  };
  for (const auto& c : cases) {
    std_msgs::msg::String s;
    EXPECT_FALSE(decode(c.bytes, s)) << c.what;
  }
  // A sequence count far beyond the payload must fail before anything is allocated.
  Bytes huge = kSmallCloud;
  // Bytes 64 to 67 hold the data count, low byte first. It goes from 8 to 0x7fffffff, over two
  // billion elements.
  huge[64] = 0xff;
  huge[65] = 0xff;
  huge[66] = 0xff;
  huge[67] = 0x7f;
  sensor_msgs::msg::PointCloud2 c;
  EXPECT_FALSE(decode(huge, c));
}

TEST(CdrRead, BoundedSequenceOverItsBoundIsRejected) {
  auto k = fullKitchen();
  Bytes in = encode(k);
  // bounded_bytes holds 3 of at most 5; find its count (3, then 9 8 7) and raise it past the bound.
  const Bytes needle = {0x03, 0x00, 0x00, 0x00, 9, 8, 7};
  auto it = std::search(in.begin(), in.end(), needle.begin(), needle.end());
  // Without a match the iterator must not be written through, so the test has to stop here.
  ASSERT_NE(it, in.end());
  *it = 6;
  // The new bytes go in behind the 4-byte count and the three old elements, so six elements really
  // follow and the bound is exceeded without the sequence being cut short. The insertion may
  // invalidate the iterator, which is not used again.
  in.insert(it + 7, {6, 5, 4});
  compat_test_interfaces::msg::Kitchen back;
  EXPECT_FALSE(decode(in, back));
}

TEST(CdrWrite, TooSmallBufferWritesNothing) {
  const auto c = smallCloud();
  // One byte short of the needed size. The 0xaa filling reveals a partial write, even one of
  // zeros.
  Bytes out(kSmallCloud.size() - 1, 0xaa);
  EXPECT_EQ(cdr::serialize(membersOf<sensor_msgs::msg::PointCloud2>(), &c, out.data(), out.size()),
            0u);
  EXPECT_EQ(out, Bytes(kSmallCloud.size() - 1, 0xaa));
}
