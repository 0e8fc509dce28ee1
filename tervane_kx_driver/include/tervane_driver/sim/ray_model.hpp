// The direction in which the driver will place a return, computed from the record's raw fields
// exactly as the driver does it (0.01-degree tables, per-line tilts, the mirror-geometry
// constants).  The simulator casts its rays along these directions so that the decoded points
// land on the scene's surfaces; tests use the same model to predict decoded points.
#ifndef TERVANE_DRIVER__SIM__RAY_MODEL_HPP_
#define TERVANE_DRIVER__SIM__RAY_MODEL_HPP_

#include <array>
#include <cstdint>
#include <vector>

namespace tervane_driver {
namespace sim {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Geometry constants the driver uses; they change together when the device is the variant.
struct GeometryConstants {
  float m_offset = 6.37f;        // vertical offset added by the mirror model, degrees
  float distance_unit = 0.001f;  // metres per unit of the 24-bit distance
  std::array<double, 4> tilt_cos{};
  std::array<double, 4> tilt_sin{};

  static GeometryConstants standard();
  static GeometryConstants variant();
};

// Raw angle fields of one record as the driver decodes them.
struct RecordAngles {
  int16_t azimuth_raw = 0;   // hundredths of a degree, signed
  int16_t vertical_raw = 0;  // 14-bit two's complement units of the vertical scale
  uint8_t line = 0;          // 0 to 3
};

class RayModel {
 public:
  // `mirror_model` true: the driver corrects the angle distortion itself (device correction off).
  RayModel(const GeometryConstants& constants, double vertical_scale, bool mirror_model);

  // Unit direction of the decoded point for distance 1 m.  Both of the driver's conversions are
  // linear in the distance, so the decoded point is direction * distance.
  Vec3 direction(const RecordAngles& angles) const;

  // The decoded distance of a raw 24-bit value, computed in single precision as the driver does.
  double decodeDistance(uint32_t raw) const;
  // The 24-bit value whose decoded distance is nearest to `metres` (0 when out of range).
  uint32_t encodeDistance(double metres) const;

  // The point the driver produces, each coordinate rounded to float.
  Vec3 decodedPoint(const RecordAngles& angles, uint32_t distance_raw) const;

  // Decoded vertical angle in degrees for a raw 14-bit field.
  double verticalDegrees(int vertical_raw) const { return vertical_raw * vertical_scale_; }

  const GeometryConstants& constants() const { return constants_; }
  double verticalScale() const { return vertical_scale_; }
  bool mirrorModel() const { return mirror_model_; }

  static int tableIndex(double degrees);

 private:
  GeometryConstants constants_;
  double vertical_scale_;
  bool mirror_model_;
  const std::vector<double>& cos_table_;
  const std::vector<double>& sin_table_;
};

}  // namespace sim
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SIM__RAY_MODEL_HPP_
