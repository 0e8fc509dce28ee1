// Turning a decoded return into a point: the table index, the plain
// spherical conversion and the conversion through the scanner's mirror
// geometry. Every step is written in the order of the device's model and
// evaluated in double; with contraction off the same return gives the same
// bits on every machine.
#ifndef TERVANE_DRIVER__COORDINATE_CONVERSION_HPP_
#define TERVANE_DRIVER__COORDINATE_CONVERSION_HPP_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tervane_driver/firing.hpp"
#include "tervane_driver/point_cloud.hpp"
#include "tervane_driver/point_types.hpp"

namespace tervane_driver {

// 0.01 degree per entry; the tables themselves are filled by lookup_tables.hpp.
inline constexpr std::size_t kTrigTableSize = 36000;

// Angles are truncated to the entry below, never rounded to the nearest one.
// Callers make the angle non-negative first, so the remainder is taken
// unsigned: cheaper, and never an index outside the tables.
inline int tableIndex(double degrees) {
  const uint32_t hundredths = static_cast<uint32_t>(static_cast<int>(degrees * 100));
  // Below one turn the remainder is the value itself; sparing the division
  // shortens the chain from an angle to its table entry, twice per return.
  if (__builtin_expect(hundredths < kTrigTableSize, 1)) {
    return static_cast<int>(hundredths);
  }
  return static_cast<int>(hundredths % static_cast<uint32_t>(kTrigTableSize));
}

// A point's position, each coordinate still in double.
struct Cartesian {
  double x;
  double y;
  double z;
};

// Azimuth 0 points along +y, 90 degrees along +x; positive vertical angles
// give positive z. Entry i of the tables is at cos_table[kStride * i] and
// sin_table[kStride * i]: with kStride 2 one table holds each cosine beside its
// sine, and an angle's two values come in one cache line.
template <std::size_t kStride = 1>
inline Cartesian sphericalToCartesian(const Firing& firing, const double* cos_table,
                                      const double* sin_table) {
  double azimuth = firing.azimuth;
  if (azimuth < 0) {
    azimuth += 360;
  }
  double vertical = firing.vertical_angle;
  if (vertical < 0) {
    vertical += 360;
  }
  const std::size_t ia = kStride * static_cast<std::size_t>(tableIndex(azimuth));
  const std::size_t iv = kStride * static_cast<std::size_t>(tableIndex(vertical));
  const double r = cos_table[iv] * firing.distance;
  const double x = sin_table[ia] * r;
  const double y = r * cos_table[ia];
  const double z = firing.distance * sin_table[iv];
  return {x, y, z};
}

// Constants of the mirror model, each the exact double the device's model uses
// (none of them is quite cos 30 degrees or one half).
inline constexpr double kMirrorCos = 0.8660253965835879;
inline constexpr double kMirrorHalf = 0.500000012472239;
inline constexpr double kMirrorCosOut = 0.8660254181861395;

// What the mirror model derives from the line's tilt and the vertical table
// entry alone, before the azimuth and the distance come in.
struct MirrorTerms {
  double f;
  double m;
  double h;
  double q;
};

// Nothing is clamped: the square roots take their arguments as computed.
inline MirrorTerms mirrorTerms(double tc, double ts, double cos_c, double sin_c) {
  const double t = kMirrorCos * tc * cos_c - sin_c * ts;
  const double f = 2 * t * sin_c + ts;
  const double m = std::sqrt(1 - f * f);
  const double h = (2 * t * cos_c * kMirrorHalf - tc * kMirrorCosOut) / m;
  const double q = std::sqrt(1 - h * h);
  return {f, m, h, q};
}

inline Cartesian mirrorFinish(const MirrorTerms& terms, double cos_a, double sin_a,
                              double distance) {
  const double x = (sin_a * terms.q + cos_a * terms.h) * (terms.m * distance);
  const double y = (cos_a * terms.q - sin_a * terms.h) * (terms.m * distance);
  const double z = terms.f * distance;
  return {x, y, z};
}

// Table entry of the vertical angle plus the vertical offset, and the line's
// tilt (mathematical mod 4, so that even a negative line stays inside).
inline int mirrorVerticalIndex(const Firing& firing, float offset) {
  double c = static_cast<double>(offset) + firing.vertical_angle;
  while (c < 0) {
    c += 360;
  }
  return tableIndex(c);
}

inline unsigned mirrorLine(const Firing& firing) { return static_cast<uint32_t>(firing.ring) % 4u; }

inline int mirrorAzimuthIndex(const Firing& firing) {
  double azimuth = firing.azimuth;
  while (azimuth < 0) {
    azimuth += 360;
  }
  return tableIndex(azimuth);
}

// The beam leaves through a mirror tilted per line and is offset vertically
// by `offset` degrees.
inline Cartesian mirrorToCartesian(const Firing& firing, const double* cos_table,
                                   const double* sin_table, const double* tilt_cos,
                                   const double* tilt_sin, float offset) {
  const int ic = mirrorVerticalIndex(firing, offset);
  const int ia = mirrorAzimuthIndex(firing);
  const unsigned k = mirrorLine(firing);
  const MirrorTerms terms = mirrorTerms(tilt_cos[k], tilt_sin[k], cos_table[ic], sin_table[ic]);
  return mirrorFinish(terms, cos_table[ia], sin_table[ia], firing.distance);
}

// The terms depend only on the line and the vertical entry, so they are worked
// out once per pair: the same operations on the same values, giving the same
// bits, without two square roots and a division per return. Four doubles
// (f, m, h, q) per entry, line-major; built from the final tilt tables.
inline constexpr std::size_t kMirrorTermsSize = 4 * kTrigTableSize * 4;

inline void fillMirrorTerms(double* terms, const double* cos_table, const double* sin_table,
                            const double* tilt_cos, const double* tilt_sin) {
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t ic = 0; ic < kTrigTableSize; ++ic) {
      const MirrorTerms entry = mirrorTerms(tilt_cos[k], tilt_sin[k], cos_table[ic], sin_table[ic]);
      double* out = terms + 4 * (k * kTrigTableSize + ic);
      out[0] = entry.f;
      out[1] = entry.m;
      out[2] = entry.h;
      out[3] = entry.q;
    }
  }
}

template <std::size_t kStride = 1>
inline Cartesian mirrorToCartesianTabled(const Firing& firing, const double* cos_table,
                                         const double* sin_table, const double* mirror_terms,
                                         float offset) {
  const int ic = mirrorVerticalIndex(firing, offset);
  const std::size_t ia = kStride * static_cast<std::size_t>(mirrorAzimuthIndex(firing));
  const unsigned k = mirrorLine(firing);
  const double* entry = mirror_terms + 4 * (k * kTrigTableSize + static_cast<std::size_t>(ic));
  const MirrorTerms terms{entry[0], entry[1], entry[2], entry[3]};
  return mirrorFinish(terms, cos_table[ia], sin_table[ia], firing.distance);
}

// Every byte is written, padding included, so equal returns give equal bytes
// in the published message.
inline void writePoint(PointXYZIRT& point, const Cartesian& position, const Firing& firing) {
  point.x = static_cast<float>(position.x);
  point.y = static_cast<float>(position.y);
  point.z = static_cast<float>(position.z);
  point.data[3] = 0.0f;
  point.intensity = firing.intensity;
  point.ring = static_cast<uint16_t>(firing.ring);
  point.padding_ring = 0;
  point.timestamp = static_cast<float>(firing.time);
  point.padding_timestamp = 0.0f;
}

inline PointXYZIRT makePoint(const Cartesian& position, const Firing& firing) {
  PointXYZIRT point;
  writePoint(point, position, firing);
  return point;
}

inline PointXYZIRT sphericalPoint(const Firing& firing, const double* cos_table,
                                  const double* sin_table) {
  return makePoint(sphericalToCartesian(firing, cos_table, sin_table), firing);
}

inline PointXYZIRT mirrorPoint(const Firing& firing, const double* cos_table,
                               const double* sin_table, const double* tilt_cos,
                               const double* tilt_sin, float offset) {
  return makePoint(mirrorToCartesian(firing, cos_table, sin_table, tilt_cos, tilt_sin, offset),
                   firing);
}

// A point as its two 16-byte halves, each field as writePoint sets it, kept in vector
// registers: stores of the separate fields into each cloud, after the zeroing that a
// default-constructed element gets, cost more than the conversion.
using PointHalf = float __attribute__((vector_size(16)));
static_assert(2 * sizeof(PointHalf) == sizeof(PointXYZIRT), "a point is two halves");

inline void packPoint(const Cartesian& position, const Firing& firing, PointHalf& position_half,
                      PointHalf& rest_half) {
  // ring, then padding_ring zero, as one 32-bit lane.
  const uint32_t ring_bits = static_cast<uint16_t>(firing.ring);
  float ring_lane;
  std::memcpy(&ring_lane, &ring_bits, sizeof(ring_lane));
  position_half = PointHalf{static_cast<float>(position.x), static_cast<float>(position.y),
                            static_cast<float>(position.z), 0.0f};
  rest_half = PointHalf{firing.intensity, ring_lane, static_cast<float>(firing.time), 0.0f};
}

// The halves are stored straight into the cloud's new element. Put together in a point of its
// own first, the compiler splits that point into 8-byte pieces on the stack and reads them back
// 16 bytes at a time, which the processor cannot forward from the stores: a stall per point.
inline void appendHalves(PointCloudXYZIRT& cloud, const PointHalf& position_half,
                         const PointHalf& rest_half) {
  PointXYZIRT& point = cloud.points.appendUnset();
  std::memcpy(reinterpret_cast<unsigned char*>(&point), &position_half, sizeof(PointHalf));
  std::memcpy(reinterpret_cast<unsigned char*>(&point) + sizeof(PointHalf), &rest_half,
              sizeof(PointHalf));
  ++cloud.width;
}

// Points made elsewhere, in one copy; a cloud's width is its count of points.
inline void appendPoints(PointCloudXYZIRT& cloud, const PointXYZIRT* points, std::size_t count) {
  cloud.points.append(points, count);
  cloud.width += static_cast<uint32_t>(count);
}

// The storage the next `count` points will be written to, fetched for writing while they are
// worked out: a frame's cloud is far larger than the caches, and copying into lines that are
// not there would wait for each.
inline void prefetchEnd(const PointCloudXYZIRT& cloud, std::size_t count) {
  const std::size_t room = cloud.points.capacity() - cloud.points.size();
  const auto* end = reinterpret_cast<const char*>(cloud.points.data() + cloud.points.size());
  const std::size_t bytes = sizeof(PointXYZIRT) * (count < room ? count : room);
  for (std::size_t at = 0; at < bytes; at += 64) {
    __builtin_prefetch(end + at, 1, 3);
  }
}

// A point into one cloud; a cloud's width is its count of points.
inline void appendPoint(PointCloudXYZIRT& cloud, const Cartesian& position, const Firing& firing) {
  PointHalf position_half;
  PointHalf rest_half;
  packPoint(position, firing, position_half, rest_half);
  appendHalves(cloud, position_half, rest_half);
}

// Every point goes to both clouds being filled, first to `first`.
inline void appendPoint(PointCloudXYZIRT& first, PointCloudXYZIRT& second,
                        const Cartesian& position, const Firing& firing) {
  PointHalf position_half;
  PointHalf rest_half;
  packPoint(position, firing, position_half, rest_half);
  appendHalves(first, position_half, rest_half);
  appendHalves(second, position_half, rest_half);
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__COORDINATE_CONVERSION_HPP_
