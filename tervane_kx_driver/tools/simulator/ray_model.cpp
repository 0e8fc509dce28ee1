/*
 * Converts raw record angles to unit directions and raw distances to metres, and metres back to
 * raw units. direction() follows either a plain spherical model or a mirror model with an offset
 * and a tilt per line. Both look up sines and cosines in tables of 0.01-degree steps, so their
 * results carry the step of the tables.
 */
#include "tervane_driver/sim/ray_model.hpp"

#include <cmath>

namespace tervane_driver {
namespace sim {

namespace {

// Rounded on purpose to the documented digits; a more exact factor would change the tilts
// slightly.
constexpr double kDegToRadTilt = 0.017453293;  // the factor the device documentation uses
constexpr double kTiltCos15 = 0.9996573249567077;
constexpr double kTiltSin15 = 0.026176949027711456;

struct Tables {
  std::vector<double> cos_table;
  std::vector<double> sin_table;
  Tables() : cos_table(36000), sin_table(36000) {
    cos_table[0] = 1.0;
    sin_table[0] = 0.0;
    for (int i = 1; i < 36000; ++i) {
      const double rad = (i / 100.0) * 3.141592653589793 / 180.0;
      cos_table[i] = std::cos(rad);
      sin_table[i] = std::sin(rad);
    }
  }
};

// Built on the first call and kept until the program ends, so later models do not compute the
// tables again.
const Tables& tables() {
  static const Tables t;
  return t;
}

GeometryConstants withTilts(float offset, float unit, double tilt1, double tilt2) {
  GeometryConstants c;
  c.m_offset = offset;
  c.distance_unit = unit;
  c.tilt_cos = {kTiltCos15, std::cos(tilt1 * kDegToRadTilt), std::cos(tilt2 * kDegToRadTilt),
                kTiltCos15};
  c.tilt_sin = {kTiltSin15, std::sin(tilt1 * kDegToRadTilt), std::sin(tilt2 * kDegToRadTilt),
                -kTiltSin15};
  return c;
}

}  // namespace

GeometryConstants GeometryConstants::standard() { return withTilts(6.37f, 0.001f, -0.5, 0.5); }

GeometryConstants GeometryConstants::variant() { return withTilts(10.82f, 0.004f, 0.5, -0.5); }

RayModel::RayModel(const GeometryConstants& constants, double vertical_scale, bool mirror_model)
    : constants_(constants),
      vertical_scale_(vertical_scale),
      mirror_model_(mirror_model),
      cos_table_(tables().cos_table),
      sin_table_(tables().sin_table) {}

// Cuts off instead of rounding: 12.349 degrees gives entry 1234. The angle must not be negative,
// since % would keep the sign and the index would fall before the table; 360 wraps to 0.
int RayModel::tableIndex(double degrees) { return static_cast<int>(degrees * 100) % 36000; }

Vec3 RayModel::direction(const RecordAngles& angles) const {
  const double azimuth = angles.azimuth_raw * 0.01;
  const double vertical = verticalDegrees(angles.vertical_raw);
  if (!mirror_model_) {
    double a = azimuth;
    // One turn is enough, because a 16-bit raw angle is no lower than -327.68 degrees.
    if (a < 0) a += 360;
    double v = vertical;
    if (v < 0) v += 360;
    const int ia = tableIndex(a);
    const int iv = tableIndex(v);
    const double r = cos_table_[iv];
    return {sin_table_[ia] * r, r * cos_table_[ia], sin_table_[iv]};
  }
  double c = static_cast<double>(constants_.m_offset) + vertical;
  while (c < 0) c += 360;
  double a = azimuth;
  while (a < 0) a += 360;
  const int ia = tableIndex(a);
  const int ic = tableIndex(c);
  const int k = angles.line % 4;
  const double C = constants_.tilt_cos[k];
  const double S = constants_.tilt_sin[k];
  // The two literals near 0.866 differ in their last digits, so merging them would alter the
  // results.
  const double t = 0.8660253965835879 * C * cos_table_[ic] - sin_table_[ic] * S;
  const double f = 2 * t * sin_table_[ic] + S;
  // f is the vertical part and m the horizontal length. h and q then turn the azimuth, and since h
  // * h + q * q = 1 the returned vector has length 1.
  const double m = std::sqrt(1 - f * f);
  const double h = (2 * t * cos_table_[ic] * 0.500000012472239 - C * 0.8660254181861395) / m;
  const double q = std::sqrt(1 - h * h);
  return {(sin_table_[ia] * q + cos_table_[ia] * h) * m,
          (cos_table_[ia] * q - sin_table_[ia] * h) * m, f};
}

double RayModel::decodeDistance(uint32_t raw) const {
  // The product is formed in single precision and widened afterwards; doing it in double would
  // give slightly different metres.
  return static_cast<double>(static_cast<float>(raw) * constants_.distance_unit);
}

uint32_t RayModel::encodeDistance(double metres) const {
  // Written this way so that NaN also gives 0, the value for no return. With a unit of 0.001,
  // 12.3456 m becomes 12346. Results from 16777215 up, the largest 24-bit number, give 0 too.
  if (!(metres > 0)) return 0;
  const double units = std::round(metres / static_cast<double>(constants_.distance_unit));
  if (units >= 16777215.0) return 0;
  return static_cast<uint32_t>(units);
}

Vec3 RayModel::decodedPoint(const RecordAngles& angles, uint32_t distance_raw) const {
  const Vec3 d = direction(angles);
  const double dist = decodeDistance(distance_raw);
  return {static_cast<float>(d.x * dist), static_cast<float>(d.y * dist),
          static_cast<float>(d.z * dist)};
}

}  // namespace sim
}  // namespace tervane_driver
