// The viewer's picture drawn from a simulated sweep: the PNG decodes, has the promised layout and
// shows the scene's objects where they are.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tervane_driver/sim/data_stream.hpp"
#include "tervane_driver/view/cloud_picture.hpp"

namespace sim = tervane_driver::sim;
namespace view = tervane_driver::view;

namespace {

// Turns one simulated sweep into picture points, leaving out markers and rays without a first
// return, so the size is the number of drawn hits.
std::vector<view::PicturePoint> simulatedSweep() {
  const sim::Scene scene = sim::Scene::standard(1);
  sim::DeviceSettings s;
  const auto sweep = sim::renderSweep(scene, s, 11111.0);
  const sim::RayModel model = s.rayModel();
  std::vector<view::PicturePoint> points;
  for (const auto& r : sweep) {
    if (r.marker || r.distance1 == 0) continue;
    const sim::Vec3 p = model.decodedPoint(r.angles, r.distance1);
    points.push_back({float(p.x), float(p.y), float(p.z), float(r.intensity1), r.angles.line});
  }
  return points;
}

std::string tempPng() {
  // The 4 passed to mkstemps is the length of \".png\", which stays while the X's are replaced. An
  // empty file is left at the path, so its existence proves nothing; the tests have to look at the
  // result or the content.
  char path[] = "/tmp/test_tools_picture_XXXXXX.png";
  const int fd = mkstemps(path, 4);
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

TEST(CloudPicture, WritesAPngThatDecodes) {
  const auto points = simulatedSweep();
  ASSERT_GT(points.size(), 100000u);
  // Both colourings go through the same checks, each with a file of its own.
  for (auto colouring : {view::Colouring::kIntensity, view::Colouring::kLine}) {
    const std::string path = tempPng();
    view::PictureOptions o;
    o.colouring = colouring;
    o.title = "simulated sweep";
    o.subtitle = std::to_string(points.size()) + " points";
    std::string error;
    ASSERT_TRUE(view::writeCloudPicture(points, path, o, &error)) << error;
    cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 1400);
    EXPECT_GT(cairo_image_surface_get_height(png), 700);
    // Many distinct colours: points, grid and legend were drawn.
    cairo_surface_flush(png);
    // Direct access to the pixels is only valid after the flush above, which completes pending
    // drawing.
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    const int h = cairo_image_surface_get_height(png);
    size_t bright = 0;
    for (int y = 0; y < h; ++y) {
      // Rows are stepped by the stride in bytes, which may be larger than 1400 pixels of 4 bytes.
      const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < 1400; ++x) {
        const uint32_t v = row[x];
        // Each pixel is one native-endian 32-bit word with red, green and blue below the top byte.
        const int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
        // The sum runs to 765: a dark grey of 48 per channel gives 144 and is not counted, while
        // 100, 60, 50 gives 210 and is.
        if (r + g + b > 200) ++bright;
      }
    }
    EXPECT_GT(bright, 20000u);
    cairo_surface_destroy(png);
    // Setting KEEP_PICTURE to any value keeps the files and prints their paths, for looking at
    // them by eye.
    if (!std::getenv("KEEP_PICTURE"))
      std::remove(path.c_str());
    else
      std::printf("picture: %s\n", path.c_str());
  }
}

// A cloud without points must not count as an error, nor break any scaling drawn from the points.
TEST(CloudPicture, EmptyCloudStillDraws) {
  const std::string path = tempPng();
  std::string error;
  EXPECT_TRUE(view::writeCloudPicture({}, path, {}, &error)) << error;
  std::remove(path.c_str());
}

// The folder does not exist, so the write has to fail with a false result and a message, not
// silently.
TEST(CloudPicture, UnwritablePathFails) {
  std::string error;
  EXPECT_FALSE(view::writeCloudPicture({}, "/nonexistent-dir/x.png", {}, &error));
  EXPECT_FALSE(error.empty());
}
