// Data-packet decoding without a node: field readers, device time, packet
// counter arithmetic and the walk over the records of both echo modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "packet_builder.hpp"
#include "tervane_driver/data_path.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/packet_decoding.hpp"

namespace tervane_driver {
namespace {

using testing::PacketBuilder;

TEST(FieldReaders, BigEndianOfEachWidth) {
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(readBigEndian(bytes, 0), 0u);
  EXPECT_EQ(readBigEndian(bytes, -3), 0u);
  EXPECT_EQ(readBigEndian(bytes, 1), 0x01u);
  EXPECT_EQ(readBigEndian(bytes, 2), 0x0102u);
  EXPECT_EQ(readBigEndian(bytes, 6), 0x010203040506u);
}

TEST(FieldReaders, HorizontalAngle) {
  struct Case {
    uint8_t hi, lo;
    double degrees;
  };
  const Case cases[] = {
      {0x80, 0x00, -327.68}, {0x7F, 0xFF, 327.67}, {0x00, 0x00, 0.0},
      {0xFF, 0xFF, -0.01},   {0x30, 0x39, 123.45},
  };
  for (const Case& c : cases) {
    const uint8_t record[4] = {c.hi, c.lo, 0, 0};
    EXPECT_EQ(decodeAzimuth(record), c.degrees) << int{c.hi} << " " << int{c.lo};
  }
}

TEST(FieldReaders, VerticalFieldSignAndLineBits) {
  struct Case {
    uint8_t hi, lo;
    int32_t line;
    int32_t units;
  };
  const Case cases[] = {
      {0x20, 0x00, 0, -8192},  // bit 13 is the sign
      {0xC0, 0x05, 3, 5},     {0x1F, 0xFF, 0, 8191},  {0x7F, 0xFF, 1, -1},
      {0x9F, 0xFF, 2, 8191},  {0xE0, 0x00, 3, -8192}, {0x40, 0x00, 1, 0},
  };
  for (const double scale : {0.01, 0.0025}) {
    for (const Case& c : cases) {
      const uint8_t record[4] = {0, 0, c.hi, c.lo};
      EXPECT_EQ(decodeLine(record), c.line) << int{c.hi} << " " << int{c.lo};
      EXPECT_EQ(decodeVerticalAngle(record, scale), c.units * scale)
          << int{c.hi} << " " << int{c.lo};
    }
  }
}

TEST(FieldReaders, DistanceIsScaledInSinglePrecision) {
  const uint8_t full[3] = {0xFF, 0xFF, 0xFF};
  // 16777215 x 0.001f rounded to float, not 16777.215.
  EXPECT_EQ(decodeDistance(full, 0.001f), 0x1.0624dcp+14);
  const uint8_t metre[3] = {0x00, 0x03, 0xE8};
  EXPECT_EQ(decodeDistance(metre, 0.001f), 1.0);
  EXPECT_EQ(decodeDistance(metre, 0.004f), static_cast<double>(1000.0f * 0.004f));
}

TEST(FieldReaders, FrameMarkerNeedsAllFourBytes) {
  const uint8_t marker[4] = {0xFF, 0xAA, 0xBB, 0xCC};
  EXPECT_TRUE(isFrameMarker(marker));
  for (int i = 0; i < 4; ++i) {
    uint8_t other[4] = {0xFF, 0xAA, 0xBB, 0xCC};
    other[i] ^= 0x01;
    EXPECT_FALSE(isFrameMarker(other)) << i;
  }
}

TEST(DeviceTime, BothFormsAndDatesAfter2038) {
  struct Case {
    std::array<uint8_t, 10> bytes;  // 1194 to 1203
    int64_t seconds;
    int64_t nanoseconds;
  };
  const Case cases[] = {
      {{0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x64}, 1704164645, 100},
      {{0xFF, 0x00, 0x65, 0x93, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x01}, 1704173568, 1},
      // 2040-02-29 12:34:56 UTC, past the 32-bit second range.
      {{0x28, 0x02, 0x1D, 0x0C, 0x22, 0x38, 0x3B, 0x9A, 0xC9, 0xFF}, 2214131696, 999999999},
      {{0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 946684800, 0},
      {{0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 4294967296, 0},
  };
  for (const Case& c : cases) {
    PacketBuilder packet;
    packet.timeBytes(c.bytes);
    EXPECT_EQ(deviceTimeNanoseconds(packet.data()), c.seconds * 1000000000 + c.nanoseconds)
        << c.seconds;
  }
}

// Nanoseconds in 64 bits end at 2262-04-11 23:47:16.854775807 UTC; a later
// device time is stamped with that one instead of wrapping round.
TEST(DeviceTime, TimesPastTheNanosecondRangeAreTheLatestOne) {
  struct Case {
    std::array<uint8_t, 10> bytes;  // 1194 to 1203
    int64_t expected;
  };
  const Case cases[] = {
      {{0xFF, 0x02, 0x25, 0xC1, 0x7D, 0x04, 0x32, 0xF2, 0xD7, 0xFF}, INT64_MAX},
      {{0xFF, 0x02, 0x25, 0xC1, 0x7D, 0x04, 0x32, 0xF2, 0xD8, 0x00}, INT64_MAX},
      {{0xFF, 0x02, 0x25, 0xC1, 0x7D, 0x03, 0x3B, 0x9A, 0xC9, 0xFF},
       9223372035LL * 1000000000 + 999999999},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
      // The calendar form: 2254 and month 100 is April 2262.
      {{0xFE, 100, 0x0B, 0x17, 0x2F, 0x10, 0x00, 0x00, 0x00, 0x00}, 9223372036LL * 1000000000},
      {{0xFE, 100, 0x0B, 0x17, 0x2F, 0x11, 0x00, 0x00, 0x00, 0x00}, INT64_MAX},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
  };
  for (const Case& c : cases) {
    PacketBuilder packet;
    packet.timeBytes(c.bytes);
    EXPECT_EQ(deviceTimeNanoseconds(packet.data()), c.expected)
        << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[5]);
  }
}

// Runs counters through the check as the node does and returns the totals it
// would publish.
std::vector<int64_t> publishedTotals(const std::vector<uint64_t>& counters, bool double_echo) {
  std::vector<int64_t> published;
  int64_t last = -1;
  int64_t total = 0;
  for (const uint64_t value : counters) {
    PacketBuilder packet(double_echo);
    packet.counter(value);
    const int offset = double_echo ? DoubleEcho::kCounterOffset : SingleEcho::kCounterOffset;
    const int width = double_echo ? DoubleEcho::kCounterWidth : SingleEcho::kCounterWidth;
    const int64_t current = static_cast<int64_t>(readBigEndian(packet.data() + offset, width));
    const int64_t lost = lostPackets(last, current);
    if (lost > 0) {
      total += lost;
      published.push_back(total);
    }
    last = current;
  }
  return published;
}

TEST(PacketLoss, CounterExamplesOfBothWidths) {
  struct Case {
    bool double_echo;
    std::vector<uint64_t> counters;
    std::vector<int64_t> published;
  };
  const std::vector<Case> cases = {
      {false, {10, 11, 12}, {}},
      {false, {10, 13}, {2}},
      {false, {65535, 0}, {}},
      {false, {65534, 1}, {2}},
      {false, {10, 10}, {}},
      {false, {10, 5}, {65530}},
      {false, {40000}, {}},  // the first packet never counts
      {false, {7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 24}, {1, 4}},
      {true, {65535, 65536}, {}},
      {true, {70000, 3}, {}},
      {true, {10, 5}, {65530}},
      {true, {0xFFFFFFFFFFFF}, {}},
      {true, {0x123456789ABC, 0x123456789ABF}, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(publishedTotals(c.counters, c.double_echo), c.published)
        << (c.double_echo ? "double" : "single") << " from " << c.counters.front();
  }
}

// Counters that jump by 2^48 - 1 every other packet would take the total past
// 64 bits within seconds; it stops at the largest count instead.
TEST(PacketLoss, RunningTotalStopsAtTheLargestCount) {
  struct Case {
    int64_t total;
    int64_t lost;
    int64_t expected;
  };
  const int64_t max = INT64_MAX;
  const Case cases[] = {
      {0, 5, 5},
      {max - 0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF, max},
      {max - 0xFFFFFFFFFFFE, 0xFFFFFFFFFFFF, max},
      {max - 1, 2, max},
      {max, 1, max},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addLostPackets(c.total, c.lost), c.expected) << c.total << " + " << c.lost;
  }
}

// What the walk hands out, with the frame start seen at each marker.
struct Walk {
  std::vector<Firing> firings;
  std::vector<int> firings_before_marker;
  std::vector<double> marker_start_times;
};

template <typename Echo>
Walk walk(const PacketBuilder& packet, const DecodeSettings& settings, double last_time,
          double time, double frame_start_time = 0.0) {
  Walk result;
  decodeRecords<Echo>(
      packet.data(), settings, last_time, time, frame_start_time,
      [&](const Firing& f) { result.firings.push_back(f); },
      [&] {
        result.firings_before_marker.push_back(static_cast<int>(result.firings.size()));
        result.marker_start_times.push_back(frame_start_time);
      });
  return result;
}

DecodeSettings wideOpen() {
  DecodeSettings settings;
  settings.min_range = 0.0;
  settings.max_range = 1000.0;
  settings.scan_start_angle = -360;
  settings.scan_end_angle = 360;
  return settings;
}

PacketBuilder fullSingle() {
  PacketBuilder packet;
  for (int n = 0; n < 149; ++n) {
    packet.record(n, static_cast<uint16_t>(n * 10), n % 4, n - 70, 1000 + n,
                  static_cast<uint8_t>(n));
  }
  return packet;
}

TEST(DecodeRecords, SingleEchoFillsEveryField) {
  const double last_time = 100.0;
  const double time = 100.1;
  const Walk w = walk<SingleEcho>(fullSingle(), wideOpen(), last_time, time, 99.95);
  ASSERT_EQ(w.firings.size(), 149u);
  EXPECT_TRUE(w.marker_start_times.empty());
  const double delta = (time - last_time) * 0.006711409;
  for (int n = 0; n < 149; ++n) {
    const Firing& f = w.firings[n];
    SCOPED_TRACE(n);
    EXPECT_EQ(f.azimuth, n * 10 * 0.01);
    EXPECT_EQ(f.vertical_angle, (n - 70) * 0.01);
    EXPECT_EQ(f.ring, n % 4);
    EXPECT_EQ(f.distance, static_cast<double>(static_cast<float>(1000 + n) * 0.001f));
    EXPECT_EQ(f.intensity, static_cast<float>(n));
    EXPECT_EQ(f.time, last_time + (n + 1) * delta - 99.95);
  }
}

TEST(DecodeRecords, MarkerAtRecordTenSplitsThePacket) {
  PacketBuilder packet = fullSingle();
  packet.marker(10);
  const double last_time = 50.0;
  const double time = 50.0009;
  const double delta = (time - last_time) * 0.006711409;
  const Walk w = walk<SingleEcho>(packet, wideOpen(), last_time, time, 49.0);
  ASSERT_EQ(w.marker_start_times.size(), 1u);
  EXPECT_EQ(w.firings_before_marker[0], 10);
  EXPECT_EQ(w.firings.size(), 148u);
  EXPECT_EQ(w.marker_start_times[0], last_time + 10 * delta);
  // Records 0-9 keep the old frame's clock, 11 and 12 run from the marker.
  EXPECT_NEAR(w.firings[9].time, 1.0 + 10 * delta, 1e-12);
  EXPECT_NEAR(w.firings[10].time, 2 * delta, 1e-12);
  EXPECT_NEAR(w.firings[11].time, 3 * delta, 1e-12);
  EXPECT_EQ(w.firings[10].azimuth, 11 * 10 * 0.01);
}

TEST(DecodeRecords, TwoMarkersInOnePacket) {
  PacketBuilder packet = fullSingle();
  packet.marker(20).marker(100);
  const double delta = (1.0 - 0.5) * 0.006711409;
  const Walk w = walk<SingleEcho>(packet, wideOpen(), 0.5, 1.0);
  ASSERT_EQ(w.marker_start_times.size(), 2u);
  EXPECT_EQ(w.firings_before_marker[0], 20);
  EXPECT_EQ(w.firings_before_marker[1], 20 + 79);
  EXPECT_EQ(w.marker_start_times[0], 0.5 + 20 * delta);
  EXPECT_EQ(w.marker_start_times[1], 0.5 + 100 * delta);
  EXPECT_NEAR(w.firings[99].time, 2 * delta, 1e-12);  // record 101
}

TEST(DecodeRecords, FrameStartIsNeverNegative) {
  PacketBuilder packet;
  packet.marker(0).marker(148);
  // A clock that went backwards gives a negative step.
  const Walk w = walk<SingleEcho>(packet, wideOpen(), 0.0, -10.0);
  ASSERT_EQ(w.marker_start_times.size(), 2u);
  EXPECT_EQ(w.marker_start_times[0], 0.0);
  EXPECT_EQ(w.marker_start_times[1], 0.0);
}

TEST(DecodeRecords, RangeAndAngleLimitsAreInclusive) {
  DecodeSettings settings;
  const uint8_t near_field[3] = {0x00, 0x03, 0xE8};  // 1000
  const uint8_t far_field[3] = {0x00, 0x4E, 0x20};   // 20000
  settings.min_range = decodeDistance(near_field, 0.001f);
  settings.max_range = decodeDistance(far_field, 0.001f);
  settings.scan_start_angle = -10;
  settings.scan_end_angle = 10;
  struct Case {
    uint16_t azimuth;
    uint32_t distance;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1000, true},       {0, 999, false},      {0, 20000, true},
      {0, 20001, false},     {0xFC18, 5000, true},  // -10.00
      {0xFC17, 5000, false},                        // -10.01
      {1000, 5000, true},    {1001, 5000, false},
  };
  for (const Case& c : cases) {
    PacketBuilder packet;
    packet.record(0, c.azimuth, 1, 0, c.distance, 9);
    const Walk w = walk<SingleEcho>(packet, settings, 0.0, 0.0);
    EXPECT_EQ(w.firings.size(), c.accepted ? 1u : 0u) << c.azimuth << " " << c.distance;
  }
}

TEST(DecodeRecords, DoubleEchoSecondReturnOnlyAfterAcceptedFirst) {
  DecodeSettings settings = wideOpen();
  settings.min_range = 1.0;
  settings.max_range = 100.0;
  settings.scan_start_angle = -180;
  settings.scan_end_angle = 180;
  struct Case {
    uint32_t first, second;
    uint16_t azimuth;
    std::vector<double> distances;
  };
  const std::vector<Case> cases = {
      {500, 2000, 0, {}},           // first below the range: nothing, whatever the second
      {2000, 3000, 0, {2.0, 3.0}},  // both in range: two points
      {2000, 500, 0, {2.0}},        // second below the range
      {2000, 3000, 0x7000, {}},     // first outside the angle limits
      {2000, 200000, 0, {2.0}},     // second beyond the range
  };
  for (const Case& c : cases) {
    PacketBuilder packet(true);
    packet.record(98, c.azimuth, 2, -3, c.first, 40, c.second, 41);
    const double delta = (2.0 - 1.0) * 0.01010101;
    const Walk w = walk<DoubleEcho>(packet, settings, 1.0, 2.0);
    ASSERT_EQ(w.firings.size(), c.distances.size()) << c.first << " " << c.second;
    for (std::size_t i = 0; i < w.firings.size(); ++i) {
      const Firing& f = w.firings[i];
      EXPECT_EQ(f.distance,
                static_cast<double>(static_cast<float>(c.distances[i] * 1000) * 0.001f));
      EXPECT_EQ(f.intensity, i == 0 ? 40.0f : 41.0f);
      EXPECT_EQ(f.ring, 2);
      EXPECT_EQ(f.vertical_angle, -3 * 0.01);
      EXPECT_EQ(f.time, 1.0 + 99 * delta);
    }
  }
}

TEST(DecodeRecords, DoubleEchoWalksNinetyNineRecordsOfTwelveBytes) {
  PacketBuilder packet(true);
  for (int n = 0; n < 99; ++n) {
    packet.record(n, static_cast<uint16_t>(n), 3, n, 1000 + n, 1, 2000 + n, 2);
  }
  packet.marker(50);
  const Walk w = walk<DoubleEcho>(packet, wideOpen(), 0.0, 0.0);
  EXPECT_EQ(w.firings.size(), 2u * 98u);
  EXPECT_EQ(w.firings_before_marker, std::vector<int>{100});
  EXPECT_EQ(w.firings.back().azimuth, 98 * 0.01);
  // The counter and time bytes after record 98 are never taken for a record.
  EXPECT_EQ(w.firings.back().distance, static_cast<double>(static_cast<float>(2098) * 0.001f));
}

TEST(CloudStamp, ShiftsCountsFrom1900AndTruncates) {
  EXPECT_EQ(cloudStampNanoseconds(3900000000.0), 1691011200LL * 1000000000LL);
  EXPECT_EQ(cloudStampNanoseconds(1700000000.5), 1700000000500000000LL);
  EXPECT_EQ(cloudStampNanoseconds(2147483647.0), 2147483647LL * 1000000000LL);
  EXPECT_EQ(cloudStampNanoseconds(0.0), 0);
}

// ---- The data path as the node runs it -----------------------------------

namespace testing {

using Cloud = PointCloudXYZIRT;

// Keeps queued tasks until the test runs them.
class ManualPool {
 public:
  template <typename F>
  void enqueue(F&& f) {
    tasks.emplace_back(std::forward<F>(f));
  }
  void runAll() {
    std::vector<std::function<void()>> now;
    now.swap(tasks);
    for (auto& task : now) {
      task();
    }
  }
  std::vector<std::function<void()>> tasks;
};

struct PublishedFrame {
  std::shared_ptr<Cloud> cloud;
  double stamp_time;
};

// The data path with a publication that records what it would have published, queued as the
// node queues it.
struct RecordingPath : DataPath {
  RecordingPath() {
    onFrameReady([this] { thread_pool->enqueue([this] { publishPointCloud(); }); });
  }
  void publishPointCloud() {
    takeFrame([this](const Cloud&, double stamp_time) {
      if (keep_published) {
        published.push_back({sending_cloud, stamp_time});
      }
    });
  }
  std::unique_ptr<ManualPool> thread_pool = std::make_unique<ManualPool>();
  bool keep_published = true;
  std::vector<PublishedFrame> published;
};

}  // namespace testing

using testing::RecordingPath;

// Record n carries n in its intensity, so every point can be traced back.
PacketBuilder tracedPacket(std::initializer_list<int> markers = {}) {
  PacketBuilder packet;
  for (int n = 0; n < 149; ++n) {
    packet.record(n, static_cast<uint16_t>(n), n % 4, 0, 5000, static_cast<uint8_t>(n));
  }
  for (const int n : markers) {
    packet.marker(n);
  }
  return packet;
}

void feed(RecordingPath& node, const PacketBuilder& packet, double time) {
  node.current_packet_time = time;
  node.decodePacket<SingleEcho>(packet.data());
}

std::vector<int> intensities(const testing::Cloud& cloud) {
  std::vector<int> values;
  for (const PointXYZIRT& p : cloud.points) {
    values.push_back(static_cast<int>(p.intensity));
  }
  return values;
}

std::vector<int> range(int first, int last) {
  std::vector<int> values;
  for (int v = first; v <= last; ++v) {
    values.push_back(v);
  }
  return values;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DataPath, EachCloudHoldsThePointsBetweenTwoMarkers) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket(), 10.0);
  feed(node, tracedPacket({10}), 10.001);
  ASSERT_EQ(node.thread_pool->tasks.size(), 1u);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  // The first frame holds everything since start.
  EXPECT_EQ(intensities(*node.published[0].cloud), join(range(0, 148), range(0, 9)));
  EXPECT_EQ(node.published[0].cloud->width, 159u);
  EXPECT_EQ(node.published[0].stamp_time, 10.0 + 10 * ((10.001 - 10.0) * 0.006711409));
  EXPECT_EQ(intensities(*node.current_cloud), range(11, 148));
  // Outside frame-pair mode the second cloud is not written: it would be recycled unread.
  EXPECT_TRUE(node.next_cloud->empty());
  EXPECT_EQ(node.current_cloud->width, 138u);
}

// A device whose frame markers stop: the clouds being filled stop growing past any frame the
// device can produce, and the next marker ends the frame as usual.
TEST(DataPath, FrameWhoseMarkerNeverComesStopsGrowingUntilTheNextMarker) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  const PacketBuilder packet = tracedPacket();
  double time = 10.0;
  for (std::size_t i = 0; i < kMaxFramePoints / 149 + 1000; ++i) {
    feed(node, packet, time += 1e-4);
  }
  // Whole packets while there is room: at most one packet beyond the bound.
  const std::size_t held = node.current_cloud->size();
  EXPECT_GE(held, kMaxFramePoints);
  EXPECT_LT(held, kMaxFramePoints + 149);
  EXPECT_EQ(node.current_cloud->width, held);
  EXPECT_EQ(node.next_cloud->size(), held);
  EXPECT_TRUE(node.thread_pool->tasks.empty());

  feed(node, tracedPacket({10}), time += 1e-4);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(node.published[0].cloud->size(), held);
  EXPECT_EQ(intensities(*node.current_cloud), range(11, 148));
  feed(node, packet, time += 1e-4);
  EXPECT_EQ(intensities(*node.current_cloud), join(range(11, 148), range(0, 148)));
}

TEST(DataPath, TwoMarkersInOnePacketHandOverTwiceAndTheNewerFrameGoesOut) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket(), 5.0);
  feed(node, tracedPacket({100, 120}), 5.001);
  // Two hand-overs, one task: by the time it runs the second frame has
  // replaced the first, which is dropped, and it is published once.
  ASSERT_EQ(node.thread_pool->tasks.size(), 1u);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(intensities(*node.published[0].cloud), range(101, 119));
  EXPECT_EQ(node.published[0].stamp_time, 5.0 + 120 * ((5.001 - 5.0) * 0.006711409));
  EXPECT_EQ(intensities(*node.current_cloud), range(121, 148));
}

// However many frames end before the pool gets to them, one publication task is queued: it
// sends the newest frame, and the first frame to end after it ran queues the next.
TEST(DataPath, AFloodOfMarkersQueuesOnePublicationAtATime) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  PacketBuilder flood;
  for (int n = 0; n < 149; ++n) {
    flood.marker(n);
  }
  double time = 1.0;
  feed(node, tracedPacket(), time);
  for (int p = 0; p < 100; ++p) {
    feed(node, flood, time += 0.001);
    ASSERT_EQ(node.thread_pool->tasks.size(), 1u) << "after " << (p + 1) * 149 << " frames";
  }
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(node.published[0].cloud->size(), 0u);
  EXPECT_EQ(node.published[0].stamp_time, node.frame_start_time);
  feed(node, tracedPacket({10}), time += 0.001);
  EXPECT_EQ(node.thread_pool->tasks.size(), 1u);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 2u);
  EXPECT_EQ(intensities(*node.published[1].cloud), range(0, 9));
}

// A publication that blocks in the middleware (a reliable writer waiting on a slow reader)
// holds up neither decoding nor the hand-over of the frames that end meanwhile: the next
// publication sends the newest of them.
TEST(DataPath, ABlockedPublicationDoesNotHoldUpDecoding) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket(), 1.0);
  feed(node, tracedPacket({10}), 1.001);
  node.thread_pool->tasks.clear();  // the thread below runs the queued publication
  std::promise<void> entered;
  std::promise<void> release;
  std::thread blocked([&] {
    node.takeFrame([&](const testing::Cloud&, double) {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto decoding = std::async(std::launch::async, [&] {
    for (int p = 0; p < 5; ++p) {
      feed(node, tracedPacket({20}), 1.002 + p * 0.001);
    }
  });
  const bool decoded = decoding.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  blocked.join();
  decoding.get();
  EXPECT_TRUE(decoded) << "decoding waited for the publication";
  ASSERT_EQ(node.thread_pool->tasks.size(), 1u);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(intensities(*node.published[0].cloud), join(range(21, 148), range(0, 19)));
}

// Packets whose returns may not be published (decoded before the device's vertical scale was
// known): every frame they reach is dropped at its marker, wherever the markers fall, and the
// first frame begun in a packet that may be published goes out whole.
TEST(DataPath, FramesReachedByReturnsThatMayNotGoOutAreDropped) {
  struct Step {
    bool publishable;
    std::vector<int> markers;
  };
  struct Case {
    const char* name;
    bool frame_pair;
    std::vector<Step> steps;
    std::vector<std::vector<int>> published;  // the intensities of each published cloud
  };
  const Case cases[] = {
      {"the frame in progress and the one begun in the last such packet",
       false,
       {{false, {}}, {false, {10}}, {true, {20}}, {true, {30}}, {true, {40}}},
       {join(range(21, 148), range(0, 29)), join(range(31, 148), range(0, 39))}},
      {"two markers in one such packet",
       false,
       {{false, {10, 20}}, {true, {5}}, {true, {7}}},
       {join(range(6, 148), range(0, 6))}},
      {"frame pairs: both intervals of a pair",
       true,
       {{false, {50}}, {true, {30}}, {true, {40}}, {true, {10}}},
       {join(join(range(31, 148), range(0, 39)), join(range(41, 148), range(0, 9)))}},
      {"publishable from the start",
       false,
       {{true, {}}, {true, {10}}},
       {join(range(0, 148), range(0, 9))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPath node;
    node.conversion = Conversion::kSpherical;
    node.frame_pair_mode = c.frame_pair;
    double time = 3.0;
    for (const Step& step : c.steps) {
      node.packet_publishable = step.publishable;
      PacketBuilder packet = tracedPacket();
      for (const int n : step.markers) {
        packet.marker(n);
      }
      feed(node, packet, time += 0.001);
      node.thread_pool->runAll();
    }
    std::vector<std::vector<int>> published;
    for (const testing::PublishedFrame& frame : node.published) {
      published.push_back(intensities(*frame.cloud));
    }
    EXPECT_EQ(published, c.published);
  }
}

TEST(DataPath, FramePairModeSpansTwoIntervals) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  node.frame_pair_mode = true;
  feed(node, tracedPacket({50}), 1.0);
  EXPECT_TRUE(node.thread_pool->tasks.empty());  // nothing is complete at the first marker
  feed(node, tracedPacket({30}), 1.001);
  ASSERT_EQ(node.thread_pool->tasks.size(), 1u);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  // Every point received since start: both intervals, each timed from its own marker.
  const testing::Cloud& cloud = *node.published[0].cloud;
  EXPECT_EQ(intensities(cloud), join(join(range(0, 49), range(51, 148)), range(0, 29)));
  EXPECT_EQ(cloud.points[50].timestamp, 0.0f);  // record 51 of the first packet
  feed(node, tracedPacket({0}), 1.002);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 2u);
  EXPECT_EQ(intensities(*node.published[1].cloud),
            join(join(range(51, 148), range(0, 29)), range(31, 148)));
}

TEST(DataPath, FramePairModeMayStartWhileRunning) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket({100}), 1.0);
  node.frame_pair_mode = true;
  node.thread_pool->runAll();
  feed(node, tracedPacket({20}), 1.001);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 2u);
  EXPECT_EQ(intensities(*node.published[1].cloud), join(range(101, 148), range(0, 19)));
}

// The interval before the first marker in frame-pair mode was decoded outside it, into the
// current cloud alone: the pair that ends at the next marker still holds all of it.
TEST(DataPath, FramePairBegunWhileRunningHoldsTheIntervalDecodedBefore) {
  for (const bool fill_before : {false, true}) {
    SCOPED_TRACE(fill_before ? "pair mode from the start" : "pair mode from the second marker");
    RecordingPath node;
    node.conversion = Conversion::kSpherical;
    node.frame_pair_mode = fill_before;
    feed(node, tracedPacket({100}), 1.0);
    node.frame_pair_mode = true;
    feed(node, tracedPacket({20}), 1.001);
    feed(node, tracedPacket({30}), 1.002);
    node.thread_pool->runAll();
    ASSERT_FALSE(node.published.empty());
    EXPECT_EQ(intensities(*node.published.back().cloud),
              join(join(range(101, 148), range(0, 19)), join(range(21, 148), range(0, 29))));
  }
}

TEST(DataPath, FramePairsGoOnPastTheLargestMarkerCount) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  node.frame_pair_mode = true;
  node.frame_marker_count = INT32_MAX - 1;
  for (int packet = 0; packet < 3; ++packet) {
    feed(node, tracedPacket({100}), 1.0 + packet * 0.001);
    node.thread_pool->runAll();
    EXPECT_EQ(node.published.size(), static_cast<std::size_t>(packet + 1));
    EXPECT_EQ(node.frame_marker_count, INT32_MAX);
  }
}

TEST(DataPath, FirstPacketUsesAZeroTimeStep) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket({5}), 1000.0);
  EXPECT_EQ(node.frame_start_time, 1000.0);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);
  EXPECT_EQ(node.published[0].stamp_time, 1000.0);
  for (const PointXYZIRT& p : node.current_cloud->points) {
    EXPECT_EQ(p.timestamp, 0.0f);
  }
  // From the second packet on, the step follows the packet times.
  feed(node, tracedPacket(), 1000.5);
  const double delta = 0.5 * 0.006711409;
  const PointXYZIRT& last = node.current_cloud->points.back();
  EXPECT_EQ(last.timestamp, static_cast<float>(1000.0 + 149 * delta - 1000.0));
}

TEST(DataPath, CloudsReserveOnceTheyKnowTheFrameSize) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  auto frame = [&](double time) {
    feed(node, tracedPacket({0}), time);
    const PointXYZIRT* current = node.current_cloud->points.data();
    const PointXYZIRT* next = node.next_cloud->points.data();
    bool moved = false;
    for (int p = 1; p < 20; ++p) {
      feed(node, tracedPacket(), time + p * 0.001);
      moved = moved || node.current_cloud->points.data() != current ||
              node.next_cloud->points.data() != next;
    }
    return moved;
  };
  frame(1.0);
  frame(2.0);  // the first complete frame size is known from here on
  EXPECT_FALSE(frame(3.0));
  EXPECT_GE(node.current_cloud->points.capacity(), 148u + 19u * 149u);
}

// Whether two clouds hold the same points, byte for byte, and say so in their width.
bool sameBytes(const testing::Cloud& a, const testing::Cloud& b) {
  return a.width == b.width && a.points.size() == b.points.size() &&
         std::memcmp(a.points.data(), b.points.data(), a.points.size() * sizeof(PointXYZIRT)) == 0;
}

// Packets with returns all over both angle ranges, every line, markers and
// returns filtered out, for comparing two ways through the decoder.
std::vector<PacketBuilder> variedPackets(bool double_echo) {
  std::vector<PacketBuilder> packets;
  uint32_t noise = 99;
  for (int p = 0; p < 12; ++p) {
    PacketBuilder packet(double_echo);
    for (int n = 0; n < packet.recordCount(); ++n) {
      noise = noise * 1664525u + 1013904223u;
      const int vertical = static_cast<int>(noise >> 18) % 8192 - 4096;
      packet.record(n, static_cast<uint16_t>(noise >> 7), static_cast<int>(noise >> 30), vertical,
                    (noise >> 3) % 200000, static_cast<uint8_t>(noise >> 11), (noise >> 5) % 200000,
                    static_cast<uint8_t>(noise >> 13));
    }
    if (p % 5 == 2) {
      packet.marker(p * 7);
    }
    packets.push_back(packet);
  }
  return packets;
}

template <typename Echo>
void expectSameClouds(bool mirror) {
  // One data path decoding with its chosen conversion, inlined into the record walk; the other
  // through a callable the decoder does not know, which looks the conversion up per return.
  RecordingPath direct;
  RecordingPath generic;
  DeviceModel model = kStandardModel;
  model.distance_unit = 0.004f;
  for (RecordingPath* node : {&direct, &generic}) {
    node->setModel(model);
    node->min_range = 0.5;
    node->max_range = 180.0;
    node->scan_start_angle = -300;
    node->scan_end_angle = 300;
    node->conversion = mirror ? Conversion::kMirror : Conversion::kSpherical;
  }
  double time = 7.0;
  for (const PacketBuilder& packet : variedPackets(Echo::kSecondReturn)) {
    time += 90e-6;
    direct.current_packet_time = time;
    direct.decodePacket<Echo>(packet.data());
    generic.current_packet_time = time;
    generic.decodePacketWith<Echo>(packet.data(),
                                   [&generic](const Firing& f) { generic.convert(f); });
    for (RecordingPath* node : {&direct, &generic}) {
      node->thread_pool->runAll();
    }
  }
  ASSERT_EQ(direct.published.size(), 2u);
  ASSERT_EQ(generic.published.size(), 2u);
  for (std::size_t i = 0; i < direct.published.size(); ++i) {
    EXPECT_TRUE(sameBytes(*direct.published[i].cloud, *generic.published[i].cloud)) << i;
    EXPECT_EQ(direct.published[i].stamp_time, generic.published[i].stamp_time);
  }
  EXPECT_TRUE(sameBytes(*direct.current_cloud, *generic.current_cloud));
  EXPECT_TRUE(sameBytes(*direct.next_cloud, *generic.next_cloud));
  EXPECT_GT(direct.current_cloud->size(), 100u);
}

TEST(DataPath, BoundConversionsCalledDirectlyGiveTheBytesOfTheFunctionCall) {
  expectSameClouds<SingleEcho>(false);
  expectSameClouds<SingleEcho>(true);
  expectSameClouds<DoubleEcho>(false);
  expectSameClouds<DoubleEcho>(true);
}

// Packets that take every way through the walk in lanes: a marker at each place of a group of
// four records, two in one group, one after the last whole group; returns on and just past
// each limit in every lane; azimuths and vertical angles over their whole fields, so below zero
// and, with a coarse vertical unit, more than one turn away; and `vertical_edge`, a vertical
// count whose angle is a case of its own.
std::vector<PacketBuilder> edgePackets(bool double_echo, const DeviceModel& model, double min_range,
                                       double max_range, int scan_end, int vertical_edge) {
  const int records = double_echo ? 99 : 149;
  const std::vector<std::vector<int>> markers = {
      {}, {0}, {5}, {10, 11}, {15}, {}, {records - 1}, {records - 2, 3}, {}, {}};
  auto raw = [&](double metres) { return static_cast<uint32_t>(metres / model.distance_unit); };
  const uint32_t limits[] = {raw(min_range) - 1, raw(min_range), raw(min_range) + 1,
                             raw(max_range) - 1, raw(max_range), raw(max_range) + 1};
  const uint16_t edges[] = {
      static_cast<uint16_t>(scan_end * 100), static_cast<uint16_t>(scan_end * 100 + 1),
      static_cast<uint16_t>(-scan_end * 100), static_cast<uint16_t>(-scan_end * 100 - 1)};
  // 7200 counts of the coarse unit are exactly one turn, just past the tables' last entry. Each
  // group of four records here has none that sends the group through decodeRecord on its own.
  const int verticals[] = {0, -1, 1, 7200, vertical_edge, 2, -2, 3};
  std::vector<PacketBuilder> packets;
  uint32_t noise = 2024;
  for (std::size_t p = 0; p < markers.size(); ++p) {
    PacketBuilder packet(double_echo);
    for (int n = 0; n < records; ++n) {
      noise = noise * 1664525u + 1013904223u;
      uint32_t distance = (noise >> 4) % (raw(max_range) + raw(max_range) / 4);
      uint32_t second = (noise >> 9) % (raw(max_range) + raw(max_range) / 4);
      uint16_t azimuth = static_cast<uint16_t>(noise >> 16);
      int vertical = static_cast<int>(noise >> 3) % 16384;
      // Every fourth packet is all edges, record by record, so that each lands in every lane.
      if (p % 4 == 3) {
        distance = limits[(n / 3) % 6];
        second = limits[n % 6];
        azimuth = edges[(n / 5) % 4];
        vertical = verticals[n % 8];
      }
      packet.record(n, azimuth, static_cast<int>(noise >> 30), vertical,
                    std::min<uint32_t>(distance, 0xFFFFFF), static_cast<uint8_t>(noise >> 11),
                    std::min<uint32_t>(second, 0xFFFFFF), static_cast<uint8_t>(noise >> 13));
    }
    for (const int n : markers[p]) {
      packet.marker(n);
    }
    packets.push_back(packet);
  }
  return packets;
}

struct WalkCase {
  const char* name;
  DeviceModel model;
  double vertical_scale;
  double min_range;
  double max_range;
  int scan_end;
  bool frame_pair_mode;
  int vertical_edge;
};

template <typename Echo>
void expectSameWalks(const WalkCase& c, BatchLanes lanes, bool mirror) {
  RecordingPath walked;
  RecordingPath reference;
  for (RecordingPath* node : {&walked, &reference}) {
    node->setModel(c.model);
    node->vertical_angle_scale = c.vertical_scale;
    node->min_range = c.min_range;
    node->max_range = c.max_range;
    node->scan_start_angle = -c.scan_end;
    node->scan_end_angle = c.scan_end;
    node->frame_pair_mode = c.frame_pair_mode;
    node->conversion = mirror ? Conversion::kMirror : Conversion::kSpherical;
  }
  walked.batch_lanes = lanes;
  double time = 3.0;
  for (const PacketBuilder& packet : edgePackets(Echo::kSecondReturn, c.model, c.min_range,
                                                 c.max_range, c.scan_end, c.vertical_edge)) {
    time += 90e-6;
    walked.current_packet_time = time;
    walked.decodePacket<Echo>(packet.data());
    reference.current_packet_time = time;
    reference.decodePacketWith<Echo>(packet.data(),
                                     [&reference](const Firing& f) { reference.convert(f); });
    for (RecordingPath* node : {&walked, &reference}) {
      node->thread_pool->runAll();
    }
  }
  ASSERT_EQ(walked.published.size(), reference.published.size());
  EXPECT_GE(reference.published.size(), c.frame_pair_mode ? 5u : 6u);
  for (std::size_t i = 0; i < walked.published.size(); ++i) {
    EXPECT_TRUE(sameBytes(*walked.published[i].cloud, *reference.published[i].cloud)) << i;
    EXPECT_EQ(walked.published[i].stamp_time, reference.published[i].stamp_time) << i;
  }
  EXPECT_TRUE(sameBytes(*walked.current_cloud, *reference.current_cloud));
  EXPECT_TRUE(sameBytes(*walked.next_cloud, *reference.next_cloud));
  EXPECT_GT(reference.current_cloud->size(), 20u);
  EXPECT_EQ(walked.frame_start_time, reference.frame_start_time);
}

// Every way through a packet's records that this build and processor offer, against the
// records decoded one by one with the conversion looked up for each return.
TEST(DataPath, EveryWayThroughTheRecordsGivesTheSameBytes) {
  // With this offset, vertical count -7328 (-366.4 degrees) puts the mirror's angle just below
  // one turn down, less than an entry away from zero once a turn is added.
  DeviceModel coarse = kStandardModel;
  coarse.distance_unit = 0.004f;
  coarse.mirror_offset = 6.395f;
  const WalkCase cases[] = {
      {"defaults", kStandardModel, 0.01, 0.3, 150.0, 60, false, -1200},
      {"variant, fine vertical unit, wide limits", kVariantModel, 0.0025, 0.5, 180.0, 300, false,
       -4096},
      {"vertical angles more than a turn away", coarse, 0.05, 0.0, 400.0, 400, false, -7328},
      {"vertical unit below zero", kStandardModel, -0.01, 1.0, 90.0, 30, false, 637},
      {"frame pairs", kStandardModel, 0.01, 0.3, 150.0, 60, true, 0},
  };
  int walks = 0;
  for (const BatchLanes lanes : {BatchLanes::kOneByOne, BatchLanes::kBaseline, BatchLanes::kAvx2}) {
    if (!batchLanesAvailable(lanes)) {
      continue;
    }
    ++walks;
    for (const WalkCase& c : cases) {
      for (const bool mirror : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", lanes " << static_cast<int>(lanes)
                                          << (mirror ? ", mirror" : ", spherical"));
        expectSameWalks<SingleEcho>(c, lanes, mirror);
        expectSameWalks<DoubleEcho>(c, lanes, mirror);
      }
    }
  }
#if defined(__SSE2__)
  EXPECT_GE(walks, 2);
#endif
  EXPECT_EQ(RecordingPath().batch_lanes, bestBatchLanes());
}

TEST(DataPath, UnboundConversionRaisesAtTheFirstReturn) {
  RecordingPath node;
  EXPECT_THROW(feed(node, tracedPacket(), 1.0), std::bad_function_call);
}

TEST(DataPath, NewCloudsReuseTheStorageOfReleasedOnesAndStartAsNew) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  node.keep_published = false;
  feed(node, tracedPacket({0}), 1.0);
  for (int p = 1; p < 5; ++p) {
    feed(node, tracedPacket(), 1.0 + p * 0.001);
  }
  feed(node, tracedPacket({0}), 2.0);
  node.thread_pool->runAll();
  // What publication leaves on the cloud it sent.
  node.sent_clouds.back()->is_dense = false;
  const PointXYZIRT* sent_storage = node.sent_clouds.back()->points.data();
  const PointXYZIRT* next_storage = node.next_cloud->points.data();
  for (int p = 1; p < 5; ++p) {
    feed(node, tracedPacket(), 2.0 + p * 0.001);
  }
  feed(node, tracedPacket({0}), 3.0);
  const std::vector<const PointXYZIRT*> reused = {node.current_cloud->points.data(),
                                                  node.next_cloud->points.data()};
  EXPECT_NE(std::find(reused.begin(), reused.end(), sent_storage), reused.end());
  EXPECT_NE(std::find(reused.begin(), reused.end(), next_storage), reused.end());
  for (const testing::Cloud* cloud : {node.current_cloud.get(), node.next_cloud.get()}) {
    // Record 0 was the marker; the rest of the packet is in the new frame, and outside
    // frame-pair mode in the current cloud alone.
    const std::size_t points = cloud == node.current_cloud.get() ? 148u : 0u;
    EXPECT_EQ(cloud->size(), points);
    EXPECT_EQ(cloud->width, points);
    EXPECT_TRUE(cloud->is_dense);
    if (points > 0) {
      EXPECT_EQ(intensities(*cloud), range(1, 148));
    }
  }
}

TEST(DataPath, APublishedCloudHeldElsewhereIsNotReused) {
  RecordingPath node;
  node.conversion = Conversion::kSpherical;
  feed(node, tracedPacket({0}), 1.0);
  feed(node, tracedPacket({0}), 1.001);
  feed(node, tracedPacket({0}), 1.002);
  feed(node, tracedPacket({0}), 1.003);
  node.thread_pool->runAll();
  ASSERT_EQ(node.published.size(), 1u);  // the tasks ran after the last hand-over
  feed(node, tracedPacket({0}), 1.004);
  feed(node, tracedPacket({0}), 1.005);
  EXPECT_EQ(intensities(*node.published[0].cloud), range(1, 148));
  EXPECT_EQ(node.published[0].cloud->width, 148u);
}

}  // namespace
}  // namespace tervane_driver
