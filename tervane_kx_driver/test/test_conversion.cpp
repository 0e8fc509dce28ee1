// Conversion of decoded returns to points, with golden values worked from the
// device's formulas independently of this code, and the published point's
// layout as the point-cloud library sees it.
#include <gtest/gtest.h>
#include <pcl/PCLPointCloud2.h>
#include <pcl/conversions.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "packet_builder.hpp"
#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/huge_pages.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/point_cloud.hpp"

namespace tervane_driver {
namespace {

// Exercises the path from a decoded return to published bytes: angles become table indexes, a
// spherical or mirror formula yields a Cartesian, and the result is written as a point into two
// clouds. The fixture declared here owns the trig, tilt and mirror-term tables that the
// conversions take as raw pointers, so it must outlive those calls. Exact comparison is used where
// results must agree to the last bit, a tolerance where rounding may differ. Later tests follow
// the points into their buffer, whose storage is swapped with a message's byte vector, and check
// huge-page advice and field offsets.
struct Tables {
  explicit Tables(bool variant = false) {
    lookup_tables::fillTrigTables(cos_table, sin_table);
    lookup_tables::fillTiltTables(
        variant ? lookup_tables::kVariantTiltDegrees : lookup_tables::kTiltDegrees, tilt_cos,
        tilt_sin);
    // The mirror terms are derived from the four tables filled above, so this step comes last. The
    // vector is sized first because the fill writes through a bare pointer and cannot grow it.
    mirror.resize(kMirrorTermsSize);
    fillMirrorTerms(mirror.data(), cos_table.data(), sin_table.data(), tilt_cos.data(),
                    tilt_sin.data());
  }
  std::vector<double> mirror;
  std::array<double, kTrigTableSize> cos_table{};
  std::array<double, kTrigTableSize> sin_table{};
  std::array<double, 4> tilt_cos{};
  std::array<double, 4> tilt_sin{};
};

TEST(Tables, EntryZeroAndTheTiltConstants) {
  const Tables plain;
  EXPECT_EQ(plain.cos_table[0], 1.0);
  EXPECT_EQ(plain.sin_table[0], 0.0);
  // Entries are a hundredth of a degree apart, so 90 degrees is entry 9000. Its cosine is a tiny
  // nonzero double rather than 0, which is why the expected value is computed the same way instead
  // of written as zero.
  EXPECT_EQ(plain.cos_table[9000], std::cos(90.0 * 3.141592653589793 / 180.0));
  EXPECT_EQ(plain.tilt_cos[0], 0.9996573249567077);
  EXPECT_EQ(plain.tilt_sin[0], 0.026176949027711456);
  EXPECT_EQ(plain.tilt_cos[3], 0.9996573249567077);
  EXPECT_EQ(plain.tilt_sin[3], -0.026176949027711456);
  // Tilts are turned into radians with the rounded factor 0.017453293, not the full pi used for
  // the trig tables. Exact equality holds only if both sides use the same factor.
  EXPECT_EQ(plain.tilt_cos[1], std::cos(-0.5 * 0.017453293));
  EXPECT_EQ(plain.tilt_sin[1], std::sin(-0.5 * 0.017453293));
  EXPECT_EQ(plain.tilt_sin[2], std::sin(0.5 * 0.017453293));
  const Tables variant(true);
  // Swapping tilts of -0.5 and 0.5 degrees shows only in the sines, since the cosine is the same
  // for both signs.
  EXPECT_EQ(variant.tilt_sin[1], plain.tilt_sin[2]);
  EXPECT_EQ(variant.tilt_sin[2], plain.tilt_sin[1]);
  EXPECT_EQ(variant.tilt_cos[0], plain.tilt_cos[0]);
  EXPECT_EQ(variant.tilt_sin[3], plain.tilt_sin[3]);
}

TEST(TableIndex, TruncatesToTheEntryBelow) {
  // These bytes are the most negative 16-bit azimuth, -32768 hundredths or -327.68 degrees. Adding
  // 360 lands just under 32.32, so truncation gives 3231 where rounding would give 3232.
  const uint8_t lowest[2] = {0x80, 0x00};
  struct Case {
    double degrees;
    int index;
  };
  // The index is degrees times 100, cut down and wrapped at 36000. The last case depends on float
  // precision: 6.37f widens to about 6.3699999, so it selects entry 636, not 637.
  const Case cases[] = {
      {decodeAzimuth(lowest) + 360, 3231},  // 32.31999999999999 after the addition
      {-0.01 + 360, 35999},
      {12.349, 1234},
      {0.0, 0},
      {359.999, 35999},
      {360.0, 0},
      {90.0, 9000},
      {6.37f + 0.0, 636},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tableIndex(c.degrees), c.index) << c.degrees;
  }
}

// Builds a return directly, without a packet, from angles in degrees and a distance in metres.
// Intensity and time are fixed so that tests can recognise them in the resulting point.
Firing firingAt(double azimuth, double vertical, double distance, int32_t ring = 0) {
  Firing f;
  f.azimuth = azimuth;
  f.vertical_angle = vertical;
  f.distance = distance;
  f.ring = ring;
  f.intensity = 77.0f;
  f.time = 0.0123;
  return f;
}

TEST(SphericalPoint, AxesAndSigns) {
  const Tables t;
  const PointXYZIRT ahead =
      sphericalPoint(firingAt(0, 0, 10), t.cos_table.data(), t.sin_table.data());
  // Azimuth 0 points along +y and grows towards +x, so 90 degrees at 10 m gives x = 10. A positive
  // vertical angle raises z.
  EXPECT_EQ(ahead.x, 0.0f);
  EXPECT_EQ(ahead.y, 10.0f);
  EXPECT_EQ(ahead.z, 0.0f);
  const PointXYZIRT right =
      sphericalPoint(firingAt(90, 0, 10), t.cos_table.data(), t.sin_table.data());
  EXPECT_EQ(right.x, 10.0f);
  // The table's cosine at 90 degrees is not exactly zero, so y keeps a tiny residue and needs a
  // tolerance.
  EXPECT_NEAR(right.y, 0.0f, 1e-6);
  // -5 degrees is looked up as 355 degrees.
  const PointXYZIRT below =
      sphericalPoint(firingAt(0, -5, 10), t.cos_table.data(), t.sin_table.data());
  EXPECT_EQ(below.z, static_cast<float>(10 * t.sin_table[35500]));
  EXPECT_LT(below.z, 0.0f);
  EXPECT_EQ(below.intensity, 77.0f);
  // The return's time is a double and the point's timestamp a float, so the expected value is the
  // float literal.
  EXPECT_EQ(below.timestamp, 0.0123f);
}

// One decoded record per line, through each conversion; the expected
// doubles were worked from the formulas independently of this code (every
// operation in its order, no contraction), the floats are their roundings.
struct Golden {
  int line;
  // Raw 16 bits, read as signed hundredths of a degree: 0xEE29 is -4567, or -45.67 degrees, and
  // 0x3039 is 12345, or 123.45 degrees.
  uint16_t azimuth;
  // A raw signed count, multiplied by the vertical scale: 150 is 1.5 degrees at 0.01 but 0.375
  // degrees at 0.0025.
  int vertical;
  // A raw count, multiplied by the distance scale: 25000 is 25 m at 0.001 and 100 m at 0.004.
  uint32_t distance;
  // Written as hexadecimal floating literals in the tables below, so the exact bits of the doubles
  // are stated and no decimal conversion can blur them.
  double spherical[3];
  double mirror[3];
};

// In the first entry the spherical point is 25 m away at azimuth 123.45 and vertical 1.5 degrees:
// x is about 25 * cos(1.5) * sin(123.45) = 20.85 and z about 25 * sin(1.5) = 0.65.
const Golden kDefaultGolden[] = {
    {0,
     0x3039,
     150,
     25000,
     {0x1.4da1ed0518cap+4, -0x1.b8d0f162628bp+3, 0x1.4f10a17973f84p-1},
     {0x1.469339aa688a1p+4, -0x1.9c916444f9eb1p+3, 0x1.9f9bc9843f418p+2}},
    {1,
     0xEE29,
     -300,
     7321,
     {-0x1.4eb3edc71c6c5p+2, 0x1.46f713a1e2245p+2, -0x1.8858e2521ba1fp-2},
     {-0x1.4e8695c87383ap+2, 0x1.452d95f2e9a47p+2, 0x1.5b5bbc2df818dp-1}},
    {2,
     0x8000,
     1234,
     123456,
     {0x1.01d9cbf4b983cp+6, 0x1.97b8d5e220dabp+6, 0x1.a625364ecc464p+4},
     {0x1.6f8b33ccfc5fp+5, 0x1.7747255fa7f04p+6, 0x1.072a9a234ce35p+6}},
    {3,
     0x464F,
     -8192,
     999999,
     {0x1.91ecd5198ff9cp-6, -0x1.191c6a9007c93p+7, -0x1.ef093136596a6p+9},
     {0x1.9924e317f096fp+9, -0x1.a1642c08fce7bp+8, -0x1.8b347c0abb0f2p+8}},
};

// The variant's geometry: distance scale 0.004, offset 10.82, lines 1 and 2
// exchanged, vertical scale 0.0025.
const Golden kVariantGolden[] = {
    {0,
     0x3039,
     150,
     25000,
     {0x1.4dbd6c1876854p+6, -0x1.b8f545da15895p+5, 0x1.4aa205c7b0667p-1},
     {0x1.403126373d84ap+6, -0x1.8304caed5e4bbp+5, 0x1.1b10440ac0fbep+5}},
    {1,
     0xEE29,
     -300,
     7321,
     {-0x1.4f222a7e7612ep+4, 0x1.4762c3f03b73dp+4, -0x1.8883ec5367e5bp-2},
     {-0x1.4814dec86d9c1p+4, 0x1.2e34b830b6a05p+4, 0x1.1ed403380f7ddp+3}},
    {2,
     0x8000,
     1234,
     123456,
     {0x1.07914e7b8d74cp+8, 0x1.a0c2fc1eb299ap+8, 0x1.a8885c5674225p+4},
     {0x1.bc06743e3d4b4p+7, 0x1.8b58a28a6ba59p+8, 0x1.8746479591513p+7}},
    {3,
     0x464F,
     -8192,
     999999,
     {0x1.4ed9c559f8f7p-1, -0x1.d4658fb887f8ep+11, -0x1.5de14b7ac1097p+10},
     {0x1.ced45b9ff748ep+6, -0x1.daeaf7c71d55dp+11, -0x1.3767d5f56e8b9p+10}},
};

// Sends a single record per case through the real decoder, then compares the spherical form, the
// direct mirror form and the tabled mirror form with the golden values. The scale and offset
// arguments must belong to the same geometry as the cases and the variant flag. The distance scale
// and offset are floats while the vertical scale is a double; changing a type changes the value
// fed to the formulas.
void checkGolden(const Golden (&cases)[4], bool variant, float distance_acc, double scale,
                 float offset) {
  const Tables t(variant);
  DecodeSettings settings;
  settings.min_range = 0.5;  // the empty records are returns at 0 m
  // High enough to keep the farthest case, 999999 counts at 0.004, which is 3999.996 m.
  settings.max_range = 1e6;
  // Decoded azimuths can be negative, down to -327.68 for 0x8000, so the window spans a full turn
  // on both sides of zero to keep them.
  settings.scan_start_angle = -360;
  settings.scan_end_angle = 360;
  settings.distance_acc = distance_acc;
  settings.vertical_angle_scale = scale;
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.line);
    testing::PacketBuilder packet;
    packet.record(0, g.azimuth, g.line, g.vertical, g.distance, 200);
    std::vector<Firing> firings;
    double frame_start = 0.0;
    decodeRecords<SingleEcho>(
        packet.data(), settings, 0.0, 0.0, frame_start,
        [&](const Firing& f) { firings.push_back(f); }, [] {});
    // Stops this helper before firings[0] is read if nothing was decoded, and also fails if an
    // empty record slipped through the range filter.
    ASSERT_EQ(firings.size(), 1u);
    const Cartesian s = sphericalToCartesian(firings[0], t.cos_table.data(), t.sin_table.data());
    EXPECT_EQ(s.x, g.spherical[0]);
    EXPECT_EQ(s.y, g.spherical[1]);
    EXPECT_EQ(s.z, g.spherical[2]);
    // The doubles were compared before this narrowing, so a failure below but not above points at
    // makePoint rather than the formula.
    const PointXYZIRT p = makePoint(s, firings[0]);
    EXPECT_EQ(p.x, static_cast<float>(g.spherical[0]));
    EXPECT_EQ(p.y, static_cast<float>(g.spherical[1]));
    EXPECT_EQ(p.z, static_cast<float>(g.spherical[2]));
    const Cartesian direct = mirrorToCartesian(firings[0], t.cos_table.data(), t.sin_table.data(),
                                               t.tilt_cos.data(), t.tilt_sin.data(), offset);
    EXPECT_EQ(direct.x, g.mirror[0]);
    EXPECT_EQ(direct.y, g.mirror[1]);
    EXPECT_EQ(direct.z, g.mirror[2]);
    // The tabled form is held to the same golden bits as the direct one, so callers can switch
    // between them without moving a point.
    const Cartesian tabled = mirrorToCartesianTabled(firings[0], t.cos_table.data(),
                                                     t.sin_table.data(), t.mirror.data(), offset);
    EXPECT_EQ(tabled.x, g.mirror[0]);
    EXPECT_EQ(tabled.y, g.mirror[1]);
    EXPECT_EQ(tabled.z, g.mirror[2]);
    const PointXYZIRT m = makePoint(tabled, firings[0]);
    EXPECT_EQ(m.x, static_cast<float>(g.mirror[0]));
    EXPECT_EQ(m.y, static_cast<float>(g.mirror[1]));
    EXPECT_EQ(m.z, static_cast<float>(g.mirror[2]));
    EXPECT_EQ(m.ring, g.line);
    EXPECT_EQ(m.intensity, 200.0f);
  }
}

// One count is 0.001 m of distance or 0.01 degrees of vertical angle, and the mirror offset is
// 6.37 degrees.
TEST(GoldenPoints, OneRecordOfEachLine) { checkGolden(kDefaultGolden, false, 0.001f, 0.01, 6.37f); }

TEST(GoldenPoints, OneRecordOfEachLineOfTheVariant) {
  checkGolden(kVariantGolden, true, 0.004f, 0.0025, 10.82f);
}

// The tabled terms must be the formula's own bits for every line and entry,
// including entries whose square roots come out as NaN.
TEST(MirrorPoint, TabledTermsGiveTheFormulasBits) {
  for (const bool variant : {false, true}) {
    const Tables t(variant);
    for (int32_t ring = 0; ring < 4; ++ring) {
      // Vertical angles run from -360 to 359.95 degrees in steps of 0.07, which covers negative
      // angles, the wrap and sums with the offset that pass a full turn.
      for (int hundredths = -36000; hundredths < 36000; hundredths += 7) {
        // The remainder keeps the sign of hundredths and stays within 11999 either way, so the
        // azimuth varies between about -180 and 60 degrees while the vertical angle sweeps on.
        const Firing f = firingAt(-60 + hundredths % 12000 * 0.01, hundredths * 0.01, 37.5, ring);
        const Cartesian direct = mirrorToCartesian(f, t.cos_table.data(), t.sin_table.data(),
                                                   t.tilt_cos.data(), t.tilt_sin.data(), 6.37f);
        const Cartesian tabled = mirrorToCartesianTabled(f, t.cos_table.data(), t.sin_table.data(),
                                                         t.mirror.data(), 6.37f);
        const double d[3] = {direct.x, direct.y, direct.z};
        const double b[3] = {tabled.x, tabled.y, tabled.z};
        // Bytes are compared because a NaN never equals itself; this also tells -0.0 from 0.0.
        ASSERT_EQ(std::memcmp(d, b, sizeof d), 0) << ring << " " << hundredths;
      }
    }
  }
}

TEST(MirrorPoint, EachLineHasItsOwnTilt) {
  const Tables t;
  std::vector<PointXYZIRT> points;
  for (int32_t ring = 0; ring < 4; ++ring) {
    points.push_back(mirrorPoint(firingAt(30, 2, 15, ring), t.cos_table.data(), t.sin_table.data(),
                                 t.tilt_cos.data(), t.tilt_sin.data(), 6.37f));
  }
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      // Same angles and distance for all four lines, so a difference in height can come only from
      // the line's tilt.
      EXPECT_NE(points[a].z, points[b].z) << a << " " << b;
    }
  }
}

TEST(MirrorPoint, LineAboveThreeUsesTiltModFourAndKeepsItsValue) {
  const Tables t;
  // The tilt is picked by ring modulo 4: 5 and 65537 use tilt 1, and 7 uses tilt 3.
  for (const int32_t ring : {5, 7, 65537}) {
    const PointXYZIRT odd =
        mirrorPoint(firingAt(-30, -7, 15, ring), t.cos_table.data(), t.sin_table.data(),
                    t.tilt_cos.data(), t.tilt_sin.data(), 6.37f);
    const PointXYZIRT base =
        mirrorPoint(firingAt(-30, -7, 15, ring % 4), t.cos_table.data(), t.sin_table.data(),
                    t.tilt_cos.data(), t.tilt_sin.data(), 6.37f);
    EXPECT_EQ(odd.x, base.x);
    EXPECT_EQ(odd.y, base.y);
    EXPECT_EQ(odd.z, base.z);
    // The ring is stored whole, not reduced modulo 4, and then cut to 16 bits: 5 stays 5, while
    // 65537 becomes 1.
    EXPECT_EQ(odd.ring, static_cast<uint16_t>(ring));
  }
}

TEST(MirrorPoint, NegativeAnglesWrapOnce) {
  const Tables t;
  // Offset plus vertical below zero, azimuth below zero.
  const PointXYZIRT wrapped =
      mirrorPoint(firingAt(-90, -20, 5, 1), t.cos_table.data(), t.sin_table.data(),
                  t.tilt_cos.data(), t.tilt_sin.data(), 6.37f);
  // The same direction stated with positive angles: -90 + 360 is 270, and both -20 + 6.37 + 360
  // and 340 + 6.37 give 346.37 degrees.
  const PointXYZIRT direct =
      mirrorPoint(firingAt(270, 340, 5, 1), t.cos_table.data(), t.sin_table.data(),
                  t.tilt_cos.data(), t.tilt_sin.data(), 6.37f);
  EXPECT_TRUE(std::isfinite(wrapped.x) && std::isfinite(wrapped.y) && std::isfinite(wrapped.z));
  EXPECT_NEAR(wrapped.x, direct.x, 1e-4);
  EXPECT_NEAR(wrapped.z, direct.z, 1e-4);
}

TEST(AppendPoint, BothCloudsGrowTogether) {
  PointCloudXYZIRT first;
  PointCloudXYZIRT second;
  const Tables t;
  for (int n = 1; n <= 5; ++n) {
    const Firing f = firingAt(n, 0, n);
    appendPoint(first, second, sphericalToCartesian(f, t.cos_table.data(), t.sin_table.data()), f);
    EXPECT_EQ(first.size(), static_cast<std::size_t>(n));
    // Width must follow the number of points after each append, not only at the end of a frame.
    EXPECT_EQ(first.width, static_cast<uint32_t>(n));
    EXPECT_EQ(second.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(second.width, static_cast<uint32_t>(n));
  }
  // Compares whole points, padding included, so both clouds would publish identical bytes.
  EXPECT_EQ(std::memcmp(first.points.data(), second.points.data(), 5 * sizeof(PointXYZIRT)), 0);
}

TEST(AppendPoint, EachByteAsWritePointSetsIt) {
  const Tables t;
  PointCloudXYZIRT first;
  PointCloudXYZIRT second;
  std::vector<PointXYZIRT> expected;
  int n = 0;
  // Rings at and beyond the 16-bit limits: -1 is stored as 65535, 65538 as 2 and -70000 as 61072.
  for (const int ring : {0, 1, 3, 7, -1, 65535, 65536 + 2, -70000}) {
    Firing f = firingAt(12.34 * n - 50, 3.5 - n, 0.3 + 17 * n, ring);
    f.intensity = static_cast<float>(n * 31 % 256);
    f.time = 0.0123 * n - 0.001;
    const Cartesian position = sphericalToCartesian(f, t.cos_table.data(), t.sin_table.data());
    PointXYZIRT reference;
    // The pattern exposes a byte that writePoint leaves alone: it would stay 0xA5 here and differ
    // from the clouds' points, even if it is only padding.
    std::memset(&reference, 0xA5, sizeof(reference));
    writePoint(reference, position, f);
    expected.push_back(reference);
    appendPoint(first, second, position, f);
    ++n;
  }
  ASSERT_EQ(first.size(), expected.size());
  EXPECT_EQ(
      std::memcmp(first.points.data(), expected.data(), expected.size() * sizeof(PointXYZIRT)), 0);
  EXPECT_EQ(
      std::memcmp(second.points.data(), expected.data(), expected.size() * sizeof(PointXYZIRT)), 0);
}

// A frame's points go to a message and back by swaps of storage. Through growth, reuse after
// clear(), a reserve and copies, the points in use are the ones appended, and nothing else: not
// the bytes an earlier frame left in recycled storage.
TEST(PointBuffer, LendsExactlyItsPointsAndKeepsThemThroughGrowthReuseAndCopies) {
  auto pointAt = [](int i) {
    PointXYZIRT p;
    // Zeroes the padding too, so that the byte comparison of the last point further down has
    // defined contents to compare.
    std::memset(&p, 0, sizeof(p));
    p.x = static_cast<float>(i);
    p.ring = static_cast<uint16_t>(i);
    return p;
  };
  // Checks the size first, then that x counts up from first, which reveals lost, reordered or
  // leftover points.
  auto holds = [](const PointBuffer& buffer, int first, int count) {
    if (buffer.size() != static_cast<std::size_t>(count)) return false;
    for (int i = 0; i < count; ++i) {
      if (buffer[i].x != static_cast<float>(first + i)) return false;
    }
    return true;
  };
  PointBuffer buffer;
  for (int i = 0; i < 1000; ++i) buffer.push_back(pointAt(i));
  ASSERT_TRUE(holds(buffer, 0, 1000));

  std::vector<uint8_t> message;
  // The address is remembered to show that the swaps hand over the allocation itself rather than
  // copying the points.
  const PointXYZIRT* storage = buffer.data();
  buffer.swapBytes(message);
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(message.size(), 1000 * sizeof(PointXYZIRT));
  EXPECT_EQ(reinterpret_cast<const PointXYZIRT*>(message.data()), storage);
  const PointXYZIRT last = pointAt(999);
  EXPECT_EQ(std::memcmp(&message[999 * sizeof(PointXYZIRT)], &last, sizeof(PointXYZIRT)), 0);
  // Swapping back returns the storage along with its point count, leaving the message empty again.
  buffer.swapBytes(message);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_TRUE(holds(buffer, 0, 1000));

  // Reused for a shorter frame, then one past the longest: the storage stays until it must grow.
  buffer.clear();
  const PointXYZIRT batch[3] = {pointAt(5000), pointAt(5001), pointAt(5002)};
  buffer.append(batch, 3);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_TRUE(holds(buffer, 5000, 3));
  buffer.swapBytes(message);
  // Only the three points in use are lent, 96 bytes at 32 bytes a point, although the storage
  // still has room for the 1000 of the earlier frame.
  EXPECT_EQ(message.size(), 3 * sizeof(PointXYZIRT));
  buffer.swapBytes(message);
  // Reserving must carry the three existing points over; the pushes that follow reach 3000 points,
  // within the reserve.
  buffer.reserve(4000);
  EXPECT_TRUE(holds(buffer, 5000, 3));
  for (int i = 3; i < 3000; ++i) buffer.push_back(pointAt(5000 + i));
  EXPECT_TRUE(holds(buffer, 5000, 3000));

  // Taken before the move below, while buffer still holds its points.
  const PointBuffer copy = buffer;
  EXPECT_TRUE(holds(copy, 5000, 3000));
  PointBuffer moved = std::move(buffer);
  EXPECT_TRUE(holds(moved, 5000, 3000));
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

// The flags of the mapping that holds `address` in this process ("hg": huge pages advised).
static std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    char dash = 0;
    std::istringstream fields(line);
    // A mapping's header line has a space before any colon, as the colon sits later in the device
    // number; attribute lines such as "Size:" have the colon first. Only headers are parsed as an
    // address range.
    if (line.find(':') == std::string::npos || line.find(' ') < line.find(':')) {
      if (fields >> std::hex >> start >> dash >> end && dash == '-') {
        // The end address is exclusive, so an address on the border belongs to the next mapping.
        inside = start <= at && at < end;
        continue;
      }
    }
    // Flags come after the header they belong to, so the first such line seen while inside is the
    // right one.
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  // Reached when no mapping holds the address or smaps cannot be read; callers then find no flag.
  return "";
}

// The conversion tables and a frame's storage are in mappings advised for huge pages: whole
// huge pages for a large table, the whole huge pages inside a frame's storage. Small tables are
// left as they are.
TEST(HugePages, LargeTablesAndFrameStorageAreAdvised) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", R_OK) != 0) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  const auto advised = [](const void* address) {
    // Spaces at both ends let "hg" match as a whole word wherever it stands in the list.
    return (" " + mappingFlags(address) + " ").find(" hg ") != std::string::npos;
  };
  std::vector<double, HugePageAllocator<double>> table(2 * kTrigTableSize, 1.5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % kHugePageSize, 0u);
  EXPECT_TRUE(advised(table.data()));
  // The last element is tested as well as the first, so the advice must reach the end of the
  // table.
  EXPECT_TRUE(advised(&table.back()));
  EXPECT_EQ(table.back(), 1.5);
  // Growing past the capacity allocates a new block, which must be advised in its turn, and the
  // old values must survive the move.
  table.resize(3 * kHugePageSize / sizeof(double), 2.5);  // grown: moved to new huge pages
  EXPECT_TRUE(advised(&table.back()));
  EXPECT_EQ(table[0], 1.5);

  std::vector<double, HugePageAllocator<double>> small(100, 3.0);
  EXPECT_FALSE(advised(small.data()));
  EXPECT_EQ(small[99], 3.0);

  PointBuffer frame;
  frame.reserve(150000);  // 4.8 MB, a frame of the device's
  const auto start = reinterpret_cast<std::uintptr_t>(frame.data());
  // Distance from the frame's start to the next huge-page boundary. A start 4096 bytes past a
  // boundary needs kHugePageSize - 4096; the outer remainder turns an already aligned start into 0
  // instead of a whole page.
  const std::uintptr_t to_huge_page = (kHugePageSize - start % kHugePageSize) % kHugePageSize;
  EXPECT_TRUE(advised(reinterpret_cast<const char*>(frame.data()) + to_huge_page));
}

TEST(TableIndex, AtAndPastOneTurn) {
  EXPECT_EQ(tableIndex(0.0), 0);
  EXPECT_EQ(tableIndex(359.99), 35999);
  EXPECT_EQ(tableIndex(360.0), 0);
  EXPECT_EQ(tableIndex(360.01), 1);
  // Truncation comes before the wrap: 719.995 gives 71999, less 36000 is 35999. More than one turn
  // is also taken off, as 100000 modulo 36000 is 28000.
  EXPECT_EQ(tableIndex(719.995), 35999);
  EXPECT_EQ(tableIndex(1000.0), 28000);
}

TEST(PointLayout, SixFieldsInOrderAndDeterministicBytes) {
  PointCloudXYZIRT cloud;
  PointCloudXYZIRT other;
  const Tables t;
  Firing f = firingAt(10, 1, 3, 2);
  // Exactly representable as a float, so the final comparison can be exact.
  f.time = 0.25;
  appendPoint(cloud, other, sphericalToCartesian(f, t.cos_table.data(), t.sin_table.data()), f);
  appendPoint(cloud, other, sphericalToCartesian(f, t.cos_table.data(), t.sin_table.data()), f);
  pcl::PCLPointCloud2 message;
  pcl::toPCLPointCloud2(toPcl(cloud), message);
  struct Field {
    const char* name;
    uint32_t offset;
    uint8_t datatype;
  };
  // In the point-cloud library, datatype 7 is a 32-bit float and 4 an unsigned 16-bit integer. The
  // gaps after z, ring and timestamp are padding that brings the point to 32 bytes.
  const Field expected[] = {{"x", 0, 7},          {"y", 4, 7},     {"z", 8, 7},
                            {"intensity", 16, 7}, {"ring", 20, 4}, {"timestamp", 24, 7}};
  ASSERT_EQ(message.fields.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(message.fields[i].name, expected[i].name);
    EXPECT_EQ(message.fields[i].offset, expected[i].offset);
    EXPECT_EQ(message.fields[i].datatype, expected[i].datatype);
    EXPECT_EQ(message.fields[i].count, 1u);
  }
  EXPECT_EQ(message.point_step, 32u);
  // Two points were appended, and 2 * 32 is 64.
  EXPECT_EQ(message.row_step, 64u);
  ASSERT_EQ(message.data.size(), 64u);
  // Padding bytes carry zeros, so equal returns give equal message bytes.
  for (const std::size_t pad : {12u, 13u, 14u, 15u, 22u, 23u, 28u, 29u, 30u, 31u}) {
    EXPECT_EQ(message.data[pad], 0) << pad;
  }
  uint16_t ring = 0;
  // Copied out of the byte vector at the field's offset, which avoids reading it through a pointer
  // of another type.
  std::memcpy(&ring, message.data.data() + 20, 2);
  EXPECT_EQ(ring, 2);
  float timestamp = 0;
  std::memcpy(&timestamp, message.data.data() + 24, 4);
  EXPECT_EQ(timestamp, 0.25f);
}

}  // namespace
}  // namespace tervane_driver
