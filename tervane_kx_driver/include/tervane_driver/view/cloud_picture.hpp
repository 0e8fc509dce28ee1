// Draws one point-cloud frame as a PNG: a top view and a side view with a metric grid, a scale
// bar and a colour legend.  No ROS here, so the picture can be made from any list of points.
#ifndef TERVANE_DRIVER__VIEW__CLOUD_PICTURE_HPP_
#define TERVANE_DRIVER__VIEW__CLOUD_PICTURE_HPP_

#include <cstdint>
#include <string>
#include <vector>

namespace tervane_driver {
namespace view {

struct PicturePoint {
  float x = 0;
  float y = 0;
  float z = 0;
  float intensity = 0;
  uint16_t ring = 0;
};

enum class Colouring { kIntensity, kLine };

struct PictureOptions {
  Colouring colouring = Colouring::kIntensity;
  std::string title;     // first line of the caption
  std::string subtitle;  // second line (stamp, topic, ...)
  int width = 1400;      // pixels; the height follows from the cloud's extent
  // The side view shows the points within this distance of the y-z plane (0: all), so that
  // walls to the left and right do not hide what lies ahead.
  double side_corridor = 15.0;
};

// Writes the picture; false with `error` set when cairo cannot write the file.
bool writeCloudPicture(const std::vector<PicturePoint>& points, const std::string& path,
                       const PictureOptions& options, std::string* error);

// RGB in 0..1 of the colour scale used for intensities (0 to 255).
void intensityColour(double intensity, double* r, double* g, double* b);

}  // namespace view
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__VIEW__CLOUD_PICTURE_HPP_
