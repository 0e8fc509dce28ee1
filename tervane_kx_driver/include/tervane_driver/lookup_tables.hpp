// The node's trigonometry and tilt tables, filled once at construction.
// ROS-free, so that tests can call them directly.
#ifndef TERVANE_DRIVER__LOOKUP_TABLES_HPP_
#define TERVANE_DRIVER__LOOKUP_TABLES_HPP_

#include <array>
#include <cmath>
#include <cstddef>

namespace tervane_driver {
namespace lookup_tables {

// The device's own degree-to-radian factor, deliberately not the exact pi/180.
inline constexpr double kTiltRadiansPerDegree = 0.017453293;

// Tilt of lines 0 to 3 in degrees; the variant has lines 1 and 2 exchanged.
inline constexpr std::array<double, 4> kTiltDegrees = {1.5, -0.5, 0.5, -1.5};
inline constexpr std::array<double, 4> kVariantTiltDegrees = {1.5, 0.5, -0.5, -1.5};

// Entry i holds the cosine and sine of i / 100 degrees; entry 0 exactly 1, 0.
template <std::size_t N>
void fillTrigTables(std::array<double, N>& cos_table, std::array<double, N>& sin_table) {
  cos_table[0] = 1.0;
  sin_table[0] = 0.0;
  for (std::size_t i = 1; i < N; ++i) {
    const double angle = (static_cast<double>(i) / 100.0) * 3.141592653589793 / 180.0;
    cos_table[i] = std::cos(angle);
    sin_table[i] = std::sin(angle);
  }
}

inline void fillTiltTables(const std::array<double, 4>& degrees, std::array<double, 4>& tilt_cos,
                           std::array<double, 4>& tilt_sin) {
  for (std::size_t k = 0; k < 4; ++k) {
    const double angle = degrees[k] * kTiltRadiansPerDegree;
    tilt_cos[k] = std::cos(angle);
    tilt_sin[k] = std::sin(angle);
  }
}

}  // namespace lookup_tables
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__LOOKUP_TABLES_HPP_
