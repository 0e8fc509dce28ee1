// A synthetic outdoor scene for the simulated device: ground, walls, boxes and poles.  It answers
// two questions: where does a ray from the sensor first meet a surface, and how far is a point
// from the nearest surface (the check that decoded points lie on the scene).
#ifndef TERVANE_DRIVER__SIM__SCENE_HPP_
#define TERVANE_DRIVER__SIM__SCENE_HPP_

#include <cstdint>
#include <string>
#include <vector>

#include "tervane_driver/sim/ray_model.hpp"

namespace tervane_driver {
namespace sim {

enum class ShapeKind { kRectangle, kBox, kPole };

// Axis-aligned shapes only: every surface the scene needs is one of these, and their distance
// functions stay exact.
struct Shape {
  ShapeKind kind = ShapeKind::kBox;
  std::string name;
  double reflectivity = 0.5;  // 0 to 1, scales the reported intensity
  // Rectangle: lies in the plane `axis` = `level`; `lo`/`hi` bound the other two coordinates
  // (in x, y, z order with the `axis` entry unused).
  int axis = 2;
  double level = 0.0;
  // Box: [lo, hi].  Pole: vertical cylinder around (lo.x, lo.y) with `radius`, z from lo.z to hi.z.
  Vec3 lo;
  Vec3 hi;
  double radius = 0.0;
};

struct Hit {
  bool valid = false;
  double t = 0.0;              // distance along the (unit) ray
  int shape = -1;              // index into Scene::shapes()
  double cos_incidence = 1.0;  // |cos| of the angle between ray and surface normal
};

class Scene {
 public:
  // The scene used by the demo and the tests; `seed` places the boxes and poles.
  static Scene standard(uint32_t seed);

  void addRectangle(const std::string& name, int axis, double level, const Vec3& lo, const Vec3& hi,
                    double reflectivity);
  void addBox(const std::string& name, const Vec3& lo, const Vec3& hi, double reflectivity);
  void addPole(const std::string& name, double cx, double cy, double radius, double z0, double z1,
               double reflectivity);

  // First surface met by origin + t * dir with t > t_min, skipping shape `exclude`.
  Hit cast(const Vec3& origin, const Vec3& dir, double t_min = 1e-6, int exclude = -1) const;

  // Distance from `p` to the nearest surface; `nearest` receives that shape's index.
  double distanceToSurface(const Vec3& p, int* nearest = nullptr) const;

  const std::vector<Shape>& shapes() const { return shapes_; }
  double sensorHeight() const { return sensor_height_; }

 private:
  std::vector<Shape> shapes_;
  double sensor_height_ = 1.5;
};

}  // namespace sim
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SIM__SCENE_HPP_
