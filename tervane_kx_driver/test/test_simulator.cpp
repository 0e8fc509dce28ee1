// The simulator's packets, decoded here byte by byte with the device's published formulas and an
// implementation of the driver's two conversions that shares no code with the simulator.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_driver/sim/packets.hpp"
#include "tervane_driver/sim/pcap_writer.hpp"
#include "tervane_driver/sim/ray_model.hpp"
#include "tervane_driver/sim/scene.hpp"

namespace sim = tervane_driver::sim;

namespace {

// ---- an independent decoder -------------------------------------------------------------

struct Decoded {
  double azimuth = 0;   // degrees
  double vertical = 0;  // degrees
  int line = 0;
  double d1 = 0;
  int i1 = 0;
  double d2 = 0;
  int i2 = 0;
  bool marker = false;
};

unsigned be(const sim::Packet& p, int at, int width) {
  unsigned v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[at + i];
  return v;
}

struct Geometry {
  float offset;
  float unit;
  double tilt_deg[4];
};

Geometry geometryOf(bool variant) {
  if (variant) return {10.82f, 0.004f, {1.5, 0.5, -0.5, -1.5}};
  return {6.37f, 0.001f, {1.5, -0.5, 0.5, -1.5}};
}

Decoded decodeRecord(const sim::Packet& p, int n, bool double_echo, double vscale, float unit) {
  const int at = n * (double_echo ? 12 : 8);
  Decoded d;
  if (p[at] == 0xFF && p[at + 1] == 0xAA && p[at + 2] == 0xBB && p[at + 3] == 0xCC) {
    d.marker = true;
    return d;
  }
  int h = static_cast<int>(be(p, at, 2));
  if (h > 32767) h -= 65536;
  d.azimuth = h * 0.01;
  const unsigned v = be(p, at + 2, 2);
  d.line = static_cast<int>(v >> 14);
  int vv = static_cast<int>(v & 0x3FFF);
  if (vv & 0x2000) vv -= 16384;
  d.vertical = vv * vscale;
  d.d1 = static_cast<double>(static_cast<float>(be(p, at + 4, 3)) * unit);
  d.i1 = p[at + 7];
  if (double_echo) {
    d.d2 = static_cast<double>(static_cast<float>(be(p, at + 8, 3)) * unit);
    d.i2 = p[at + 11];
  }
  return d;
}

int idx(double deg) { return static_cast<int>(deg * 100) % 36000; }
double tcos(int i) { return i == 0 ? 1.0 : std::cos((i / 100.0) * 3.141592653589793 / 180.0); }
double tsin(int i) { return i == 0 ? 0.0 : std::sin((i / 100.0) * 3.141592653589793 / 180.0); }

sim::Vec3 convertPlain(const Decoded& f, double distance) {
  double a = f.azimuth;
  if (a < 0) a += 360;
  double v = f.vertical;
  if (v < 0) v += 360;
  const int ia = idx(a), iv = idx(v);
  const double r = tcos(iv) * distance;
  return {float(tsin(ia) * r), float(r * tcos(ia)), float(distance * tsin(iv))};
}

sim::Vec3 convertMirror(const Decoded& f, double distance, const Geometry& g) {
  double c = static_cast<double>(g.offset) + f.vertical;
  while (c < 0) c += 360;
  double a = f.azimuth;
  while (a < 0) a += 360;
  const int ia = idx(a), ic = idx(c), k = f.line % 4;
  const double C = (k == 0 || k == 3) ? 0.9996573249567077 : std::cos(g.tilt_deg[k] * 0.017453293);
  const double S = k == 0   ? 0.026176949027711456
                   : k == 3 ? -0.026176949027711456
                            : std::sin(g.tilt_deg[k] * 0.017453293);
  const double t = 0.8660253965835879 * C * tcos(ic) - tsin(ic) * S;
  const double ff = 2 * t * tsin(ic) + S;
  const double m = std::sqrt(1 - ff * ff);
  const double h = (2 * t * tcos(ic) * 0.500000012472239 - C * 0.8660254181861395) / m;
  const double q = std::sqrt(1 - h * h);
  return {float((tsin(ia) * q + tcos(ia) * h) * (m * distance)),
          float((tcos(ia) * q - tsin(ia) * h) * (m * distance)), float(ff * distance)};
}

struct Point {
  sim::Vec3 p;
  bool second = false;
};

// Decodes a run of packets as the driver would (0.3 to 150 m, -60 to 60 degrees).
std::vector<Point> decodePackets(const std::vector<sim::Packet>& packets,
                                 const sim::DeviceSettings& s, int* markers) {
  std::vector<Point> out;
  const bool double_echo = (packets.front()[1205] & 0xEF) == 2;
  const bool mirror = (packets.front()[1205] & 0x10) == 0;
  const bool variant = packets.front()[1204] == 0xC0;
  const Geometry g = geometryOf(variant);
  const sim::Packet info = sim::buildDeviceInfo(s);
  const double vscale = (info[1202] == 0 || (info[1202] == 1 && info[1203] >= 32)) ? 0.0025 : 0.01;
  for (const auto& p : packets) {
    for (int n = 0; n < (double_echo ? 99 : 149); ++n) {
      const Decoded f = decodeRecord(p, n, double_echo, vscale, g.unit);
      if (f.marker) {
        ++*markers;
        continue;
      }
      if (f.d1 < 0.3 || f.d1 > 150.0) continue;
      if (f.azimuth < -60 || f.azimuth > 60) continue;
      out.push_back({mirror ? convertMirror(f, f.d1, g) : convertPlain(f, f.d1), false});
      if (double_echo && f.d2 >= 0.3 && f.d2 <= 150.0) {
        out.push_back({mirror ? convertMirror(f, f.d2, g) : convertPlain(f, f.d2), true});
      }
    }
  }
  return out;
}

std::vector<sim::Packet> makePackets(const sim::Scene& scene, const sim::DeviceSettings& s,
                                     int count, const sim::StreamOptions& options = {}) {
  sim::DataStream stream(scene, s, options);
  std::vector<sim::Packet> packets;
  sim::Packet p{};
  for (int i = 0; i < count; ++i) {
    if (stream.next(p, 1704164645, static_cast<uint32_t>(i * 90000))) packets.push_back(p);
  }
  return packets;
}

// Packets for one whole sweep and a bit.
int sweepPackets(const sim::DeviceSettings& s) {
  const int records = sim::rowsPerSweep(s, 11111.0) * sim::kColumns * sim::kLines;
  return records / s.recordsPerPacket() + 10;
}

void expectOnSurfaces(const std::vector<Point>& points, const sim::Scene& scene, float unit,
                      size_t min_points) {
  ASSERT_GE(points.size(), min_points);
  double worst = 0;
  size_t bad = 0;
  for (const auto& pt : points) {
    const double r = std::sqrt(sim::dot(pt.p, pt.p));
    // Distance quantisation along the ray plus float rounding of the coordinates.
    const double tol = 0.5 * unit + 2e-7 * r + 1e-5;
    const double d = scene.distanceToSurface(pt.p);
    worst = std::max(worst, d);
    if (d > tol) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "worst distance " << worst << " m of " << points.size() << " points";
}

class SimulatorGeometry : public ::testing::TestWithParam<std::tuple<bool, bool, bool>> {};

}  // namespace

// ---- the forward model ------------------------------------------------------------------

TEST(RayModel, PlainConversionAxes) {
  const sim::RayModel model(sim::GeometryConstants::standard(), 0.01, false);
  sim::RecordAngles a;
  sim::Vec3 d = model.direction(a);
  EXPECT_DOUBLE_EQ(d.x, 0.0);
  EXPECT_DOUBLE_EQ(d.y, 1.0);
  EXPECT_DOUBLE_EQ(d.z, 0.0);
  a.azimuth_raw = 9000;
  d = model.direction(a);
  EXPECT_NEAR(d.x, 1.0, 1e-12);
  EXPECT_NEAR(d.y, 0.0, 1e-12);
  a.azimuth_raw = 0;
  a.vertical_raw = -500;  // -5 degrees: the table entry of 355 degrees
  d = model.direction(a);
  EXPECT_LT(d.z, 0.0);
  EXPECT_NEAR(d.z, std::sin(-5.0 * M_PI / 180), 1e-12);
}

TEST(RayModel, TableIndexTruncatesLikeTheDriver) {
  EXPECT_EQ(sim::RayModel::tableIndex(-0.01 + 360), 35999);
  EXPECT_EQ(sim::RayModel::tableIndex(12.349), 1234);
  EXPECT_EQ(sim::RayModel::tableIndex(-327.68 + 360), 3231);
}

TEST(RayModel, DirectionsAreUnitAndMatchAnIndependentConversion) {
  for (bool variant : {false, true}) {
    for (bool mirror : {false, true}) {
      const sim::GeometryConstants c =
          variant ? sim::GeometryConstants::variant() : sim::GeometryConstants::standard();
      const double scale = variant ? 0.01 : 0.0025;
      const sim::RayModel model(c, scale, mirror);
      const Geometry g = geometryOf(variant);
      for (int az = -6000; az <= 6000; az += 370) {
        for (int v = -5400; v <= 4800; v += 610) {
          for (int line = 0; line < 4; ++line) {
            sim::RecordAngles a;
            a.azimuth_raw = static_cast<int16_t>(az);
            a.vertical_raw = static_cast<int16_t>(variant ? v / 4 : v);
            a.line = static_cast<uint8_t>(line);
            const sim::Vec3 d = model.direction(a);
            ASSERT_NEAR(std::sqrt(sim::dot(d, d)), 1.0, 1e-9);
            Decoded f;
            f.azimuth = a.azimuth_raw * 0.01;
            f.vertical = a.vertical_raw * scale;
            f.line = line;
            const sim::Vec3 e = mirror ? convertMirror(f, 20.0, g) : convertPlain(f, 20.0);
            ASSERT_NEAR(d.x * 20.0, e.x, 2e-5);
            ASSERT_NEAR(d.y * 20.0, e.y, 2e-5);
            ASSERT_NEAR(d.z * 20.0, e.z, 2e-5);
          }
        }
      }
    }
  }
}

TEST(RayModel, DistanceIsComputedInSinglePrecision) {
  const sim::RayModel model(sim::GeometryConstants::standard(), 0.01, false);
  EXPECT_EQ(model.decodeDistance(12345), static_cast<double>(12345.0f * 0.001f));
  EXPECT_EQ(model.encodeDistance(12.345), 12345u);
  EXPECT_EQ(model.encodeDistance(0.0), 0u);
  const sim::RayModel variant(sim::GeometryConstants::variant(), 0.01, false);
  EXPECT_EQ(variant.encodeDistance(12.0), 3000u);
}

// ---- the scene ---------------------------------------------------------------------------

TEST(Scene, RaysMeetTheSurfaceTheyReport) {
  const sim::Scene scene = sim::Scene::standard(1);
  // straight down the middle at the horizon: the back wall at y = 48 or a box before it
  const sim::Hit ahead = scene.cast({0, 0, 0}, {0, 1, 0});
  ASSERT_TRUE(ahead.valid);
  EXPECT_LE(ahead.t, 48.0 + 1e-9);
  // straight down: the ground, 1.5 m below
  const sim::Hit down = scene.cast({0, 0, 0}, {0, 0, -1});
  ASSERT_TRUE(down.valid);
  EXPECT_NEAR(down.t, scene.sensorHeight(), 1e-12);
  EXPECT_EQ(scene.shapes()[down.shape].name, "ground");
  // straight up: the sky
  EXPECT_FALSE(scene.cast({0, 0, 0}, {0, 0, 1}).valid);
}

TEST(Scene, DistanceToSurface) {
  sim::Scene scene;
  scene.addBox("b", {0, 0, 0}, {1, 1, 1}, 0.5);
  EXPECT_NEAR(scene.distanceToSurface({0.5, 0.5, 0.5}), 0.5, 1e-12);
  EXPECT_NEAR(scene.distanceToSurface({2, 0.5, 0.5}), 1.0, 1e-12);
  EXPECT_NEAR(scene.distanceToSurface({2, 2, 0.5}), std::sqrt(2.0), 1e-12);
  scene.addPole("p", 10, 0, 0.5, 0, 4, 0.5);
  EXPECT_NEAR(scene.distanceToSurface({11, 0, 2}), 0.5, 1e-12);
  EXPECT_NEAR(scene.distanceToSurface({10, 0, 5}), 1.0, 1e-12);
  scene.addRectangle("r", 2, -1, {-5, -5, 0}, {-3, -3, 0}, 0.5);
  EXPECT_NEAR(scene.distanceToSurface({-4, -4, -1}), 0.0, 1e-12);
}

TEST(Scene, SeedMakesItDeterministic) {
  const sim::Scene a = sim::Scene::standard(7);
  const sim::Scene b = sim::Scene::standard(7);
  const sim::Scene c = sim::Scene::standard(8);
  ASSERT_EQ(a.shapes().size(), b.shapes().size());
  bool differs = false;
  for (size_t i = 0; i < a.shapes().size(); ++i) {
    EXPECT_EQ(a.shapes()[i].lo.x, b.shapes()[i].lo.x);
    EXPECT_EQ(a.shapes()[i].hi.z, b.shapes()[i].hi.z);
    differs = differs || a.shapes()[i].lo.x != c.shapes()[i].lo.x;
  }
  EXPECT_TRUE(differs);
}

// ---- data packets: decoded independently, the points lie on the scene --------------------

TEST_P(SimulatorGeometry, DecodedPointsLieOnTheScene) {
  const auto [double_echo, correction, variant] = GetParam();
  sim::DeviceSettings s;
  s.double_echo = double_echo;
  s.device_correction = correction;
  s.variant = variant;
  const sim::Scene scene = sim::Scene::standard(1);
  const auto packets = makePackets(scene, s, sweepPackets(s));
  int markers = 0;
  const auto points = decodePackets(packets, s, &markers);
  EXPECT_GE(markers, 1);
  expectOnSurfaces(points, scene, geometryOf(variant).unit, 50000);
  size_t second = 0;
  for (const auto& p : points) second += p.second ? 1 : 0;
  if (double_echo) {
    EXPECT_GT(second, 100u) << "edges should give second returns";
  } else {
    EXPECT_EQ(second, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SimulatorGeometry,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool()));

TEST(SimulatorPackets, EveryObjectIsSeen) {
  sim::DeviceSettings s;
  const sim::Scene scene = sim::Scene::standard(1);
  const auto packets = makePackets(scene, s, sweepPackets(s));
  int markers = 0;
  const auto points = decodePackets(packets, s, &markers);
  std::set<int> seen;
  for (const auto& p : points) {
    int nearest = -1;
    scene.distanceToSurface(p.p, &nearest);
    seen.insert(nearest);
  }
  for (size_t i = 0; i < scene.shapes().size(); ++i) {
    EXPECT_TRUE(seen.count(static_cast<int>(i))) << scene.shapes()[i].name << " not hit";
  }
}

TEST(SimulatorPackets, ModeBytes) {
  const sim::Scene scene = sim::Scene::standard(1);
  struct Case {
    bool double_echo, correction, variant;
    uint8_t code, marker;
  };
  for (const Case c : {Case{false, false, false, 0x01, 0x00}, Case{false, true, false, 0x11, 0x00},
                       Case{true, false, false, 0x02, 0x00}, Case{true, true, true, 0x12, 0xC0}}) {
    sim::DeviceSettings s;
    s.double_echo = c.double_echo;
    s.device_correction = c.correction;
    s.variant = c.variant;
    const auto packets = makePackets(scene, s, 2);
    EXPECT_EQ(packets[0][1205], c.code);
    EXPECT_EQ(packets[0][1204], c.marker);
  }
}

TEST(SimulatorPackets, SingleEchoCounterWrapsAtTwoBytes) {
  sim::Packet p{};
  sim::writeCounter(p, false, 65537);
  EXPECT_EQ(p[1192], 0x00);
  EXPECT_EQ(p[1193], 0x01);
  sim::writeCounter(p, true, 0x0102030405ull);
  EXPECT_EQ(be(p, 1188, 2), 0x0001u);
  EXPECT_EQ(be(p, 1190, 4), 0x02030405u);
}

TEST(SimulatorPackets, CounterGapsWhenPacketsAreLost) {
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  sim::StreamOptions o;
  o.drop_every = 5;
  const auto packets = makePackets(scene, s, 20, o);
  ASSERT_EQ(packets.size(), 16u);
  std::vector<unsigned> counters;
  for (const auto& p : packets) counters.push_back(be(p, 1192, 2));
  EXPECT_EQ(counters[0], 0u);
  EXPECT_EQ(counters[3], 3u);
  EXPECT_EQ(counters[4], 5u);  // counter 4 was lost
}

TEST(SimulatorPackets, DeviceTimeForms) {
  sim::Packet p{};
  sim::writeDeviceTime(p, 1704164645, 100, false);
  const uint8_t calendar[10] = {0x18, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x64};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[1194 + i], calendar[i]) << i;
  // and back with timegm, as the driver does
  std::tm t{};
  t.tm_year = 2000 + p[1194] - 1900;
  t.tm_mon = p[1195] - 1;
  t.tm_mday = p[1196];
  t.tm_hour = p[1197];
  t.tm_min = p[1198];
  t.tm_sec = p[1199];
  EXPECT_EQ(timegm(&t), 1704164645);

  sim::writeDeviceTime(p, 1704173568, 1, true);
  const uint8_t seconds[10] = {0xFF, 0x00, 0x65, 0x93, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[1194 + i], seconds[i]) << i;
}

TEST(SimulatorPackets, FramePairModeMarksHalfSweeps) {
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  const auto plain = sim::renderSweep(scene, s, 11111.0);
  s.frame_pair = true;
  const auto paired = sim::renderSweep(scene, s, 11111.0);
  auto count = [](const std::vector<sim::Record>& v) {
    int n = 0;
    for (const auto& r : v) n += r.marker ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(plain), 1);
  EXPECT_EQ(count(paired), 2);
  EXPECT_TRUE(plain.back().marker);
}

TEST(SimulatorPackets, FrameRateSetsTheSweepLength) {
  sim::DeviceSettings s;
  const double expected[3] = {10.0, 5.0, 2.5};
  for (uint8_t code : {sim::kStandardRate, sim::kHalfRate, sim::kQuarterRate}) {
    s.frame_rate = code;
    const int rows = sim::rowsPerSweep(s, 11111.0);
    const double sweeps = 11111.0 * 149 / (rows * sim::kColumns * sim::kLines + 1);
    EXPECT_GE(sweeps, expected[code]);
    EXPECT_LT(sweeps, expected[code] * 1.04);
  }
}

TEST(SimulatorPackets, InvalidReturns) {
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  const int n = 300;
  auto zeroShare = [&](const std::vector<sim::Packet>& packets) {
    int zero = 0, total = 0;
    for (const auto& p : packets) {
      for (int r = 0; r < 149; ++r) {
        const Decoded f = decodeRecord(p, r, false, 0.0025, 0.001f);
        if (f.marker) continue;
        ++total;
        zero += f.d1 == 0 ? 1 : 0;
      }
    }
    return double(zero) / total;
  };
  const double sky = zeroShare(makePackets(scene, s, n));
  EXPECT_GT(sky, 0.05) << "the top rows look into the sky";
  sim::StreamOptions o;
  o.invalid_fraction = 0.5;
  const double dropped = zeroShare(makePackets(scene, s, n, o));
  EXPECT_NEAR(dropped, sky + (1 - sky) * 0.5, 0.05);
  s.send_invalid = false;
  EXPECT_EQ(zeroShare(makePackets(scene, s, n, o)), 0.0);
}

TEST(SimulatorPackets, SettingsApplyFromTheNextSweep) {
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  sim::DataStream stream(scene, s, {});
  sim::Packet p{};
  stream.next(p, 0, 0);
  s.device_correction = true;
  stream.setSettings(s);
  stream.next(p, 0, 0);
  EXPECT_EQ(p[1205], 0x01);
  while (stream.markersSent() == 0) stream.next(p, 0, 0);
  stream.next(p, 0, 0);
  EXPECT_EQ(p[1205], 0x11);
}

// ---- device-information packets and commands ---------------------------------------------

TEST(DeviceInfo, Layout) {
  sim::DeviceSettings s;
  s.msop_port = 2370;
  s.fault_code = {0x01, 0x80, 0x00, 0xFF};
  sim::Packet p = sim::buildDeviceInfo(s);
  EXPECT_EQ(p[0], 0xA5);
  EXPECT_EQ(p[1], 0xFF);
  EXPECT_EQ(p[2], 0x00);
  EXPECT_EQ(p[3], 0x5A);
  EXPECT_EQ(be(p, 8, 2), 600u);
  EXPECT_EQ(p[10], 192);
  EXPECT_EQ(p[13], 200);
  EXPECT_EQ(p[24], 0x09);
  EXPECT_EQ(p[25], 0x42);
  EXPECT_EQ(be(p, 26, 2), 2369u);
  EXPECT_EQ(p[45], 0);
  EXPECT_EQ(p[87], 0x00);
  EXPECT_EQ(be(p, 184, 2), 0u);
  EXPECT_EQ(p[231], 0x00);
  EXPECT_EQ(p[887], 0x01);
  EXPECT_EQ(p[890], 0xFF);
  // fine vertical unit by the firmware-version rule
  EXPECT_TRUE(p[1202] == 0 || (p[1202] == 1 && p[1203] >= 32));
  s.variant = true;
  s.frame_pair = true;
  s.send_invalid = false;
  p = sim::buildDeviceInfo(s);
  EXPECT_NE(be(p, 184, 2), 0u);
  EXPECT_EQ(p[231], 0x40);
  EXPECT_EQ(p[87], 0xAA);
  EXPECT_FALSE(p[1202] == 0 || (p[1202] == 1 && p[1203] >= 32));
}

namespace {
sim::Packet commandFrom(const sim::DeviceSettings& s) {
  sim::Packet c = sim::buildDeviceInfo(s);
  const uint8_t header[8] = {0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA};
  for (int i = 0; i < 8; ++i) c[i] = header[i];
  return c;
}
}  // namespace

TEST(Commands, HeaderIsChecked) {
  sim::DeviceSettings s;
  sim::Packet c = commandFrom(s);
  EXPECT_TRUE(sim::hasCommandHeader(c.data(), c.size()));
  EXPECT_FALSE(sim::hasCommandHeader(c.data(), c.size() - 1));
  c[7] = 0xAB;
  EXPECT_FALSE(sim::hasCommandHeader(c.data(), c.size()));
}

TEST(Commands, DataPortReachesTheNextDeviceInfo) {
  sim::DeviceSettings s;
  sim::Packet c = commandFrom(s);
  c[24] = 0x09;
  c[25] = 0x42;
  const auto changes = sim::applyCommand(c, s);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], "data port 2368 -> 2370");
  const sim::Packet info = sim::buildDeviceInfo(s);
  EXPECT_EQ(be(info, 24, 2), 2370u);
}

TEST(Commands, EverySettingApplies) {
  sim::DeviceSettings s;
  sim::Packet c = commandFrom(s);
  const uint8_t ntp[4] = {10, 0, 0, 1};
  for (int i = 0; i < 4; ++i) c[28 + i] = ntp[i];
  c[44] = 2;
  c[45] = 1;
  c[87] = 0xAA;
  c[100] = 1;
  c[101] = 1;
  c[14] = 10;
  const auto changes = sim::applyCommand(c, s);
  EXPECT_EQ(changes.size(), 7u);
  EXPECT_EQ(s.time_source, sim::kNtp);
  EXPECT_EQ(sim::formatIpv4(s.ntp_ip), "10.0.0.1");
  EXPECT_TRUE(s.device_correction);
  EXPECT_FALSE(s.send_invalid);
  EXPECT_EQ(s.frame_rate, sim::kHalfRate);
  EXPECT_TRUE(s.standby);
  EXPECT_EQ(sim::formatIpv4(s.destination_ip), "10.168.1.102");
  const sim::Packet info = sim::buildDeviceInfo(s);
  EXPECT_EQ(be(info, 8, 2), 300u);  // half the mirror speed
  // an unchanged command changes nothing
  EXPECT_TRUE(sim::applyCommand(commandFrom(s), s).empty());
}

TEST(Commands, NonsenseValuesAreRefused) {
  sim::DeviceSettings s;
  sim::Packet c = commandFrom(s);
  c[100] = 7;
  c[44] = 9;
  const auto changes = sim::applyCommand(c, s);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(s.frame_rate, sim::kStandardRate);
  EXPECT_EQ(s.time_source, sim::kGps);
}

// The simulator's --device-ip and --host-ip read as the driver's device_ip does: leading zeros
// are decimal, anything but four dotted numbers is refused.
TEST(Addresses, ReadAsTheDriverReadsThem) {
  struct Case {
    const char* text;
    bool valid;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.2", true, "127.0.0.2"},
      {"127.000.000.010", true, "127.0.0.10"},
      {"192.168.1.200", true, "192.168.1.200"},
      {"127.0.0", false, ""},
      {"127.0.0.256", false, ""},
      {"localhost", false, ""},
  };
  for (const Case& c : cases) {
    sim::Ipv4 ip{};
    EXPECT_EQ(sim::parseIpv4(c.text, &ip), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(sim::formatIpv4(ip), c.canonical) << c.text;
    }
  }
}

// ---- capture files -------------------------------------------------------------------------

TEST(PcapWriter, FramesReadBackWithLibpcap) {
  char path[] = "/tmp/test_simulator_XXXXXX.pcap";
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  const auto packets = makePackets(scene, s, 3);
  const sim::Packet info = sim::buildDeviceInfo(s);
  {
    sim::PcapWriter w;
    ASSERT_TRUE(w.open(path)) << w.error();
    const sim::UdpEndpoint dev{{192, 168, 1, 200}, 2368};
    const sim::UdpEndpoint dev_info{{192, 168, 1, 200}, 2369};
    const sim::UdpEndpoint host_data{{192, 168, 1, 102}, 2368};
    const sim::UdpEndpoint host_info{{192, 168, 1, 102}, 2369};
    w.write(dev_info, host_info, info.data(), info.size(), 1704164645, 0);
    for (const auto& p : packets) w.write(dev, host_data, p.data(), p.size(), 1704164645, 90);
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(path, err);
  ASSERT_NE(h, nullptr) << err;
  EXPECT_EQ(pcap_datalink(h), DLT_EN10MB);
  bpf_program filter{};
  ASSERT_EQ(pcap_compile(h, &filter, "src host 192.168.1.200 && udp dst port 2368", 1,
                         PCAP_NETMASK_UNKNOWN),
            0);
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int n = 0, matched = 0;
  while (pcap_next_ex(h, &hdr, &data) == 1) {
    ASSERT_EQ(hdr->caplen, 1248u);
    // IPv4 header checksum
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (data[14 + i] << 8) | data[15 + i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
    const sim::Packet& expected = n == 0 ? info : packets[n - 1];
    EXPECT_EQ(0, std::memcmp(data + 42, expected.data(), 1206));
    if (pcap_offline_filter(&filter, hdr, data)) ++matched;
    ++n;
  }
  pcap_freecode(&filter);
  pcap_close(h);
  std::remove(path);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(matched, 3);
}
