// One return of a data packet, decoded but not yet turned into a point.
#ifndef TERVANE_DRIVER__FIRING_HPP_
#define TERVANE_DRIVER__FIRING_HPP_

#include <cstdint>

namespace tervane_driver {

struct Firing {
  double vertical_angle = 0.0;  // degrees, signed
  double azimuth = 0.0;         // degrees, signed
  double distance = 0.0;        // metres
  float intensity = 0.0f;       // 0 to 255
  double time = 0.0;            // seconds since the marker that opened the frame
  int32_t ring = 0;             // line number, 0 to 3
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__FIRING_HPP_
