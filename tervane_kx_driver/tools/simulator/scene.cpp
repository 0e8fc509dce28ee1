/*
 * Keeps a list of rectangles, boxes and upright poles and answers two questions: what a ray hits
 * first, and how far a point is from the nearest surface. cast() and distanceToSurface() walk the
 * list, pick a helper by the kind of shape and keep the smallest result. They name a shape by its
 * index in the list. Ray directions must have length 1, because t is then a distance and the
 * direction components serve as cosines.
 */
#include "tervane_driver/sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tervane_driver {
namespace sim {

namespace {

double get(const Vec3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

double clamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// std::uniform_real_distribution differs between standard libraries; this mapping does not, so a
// seed gives the same scene everywhere.
class Dice {
 public:
  explicit Dice(uint32_t seed) : engine_(seed) {}
  double uniform(double lo, double hi) {
    // The engine gives 0 to 4294967295, so the quotient stays below 1. For the range 1.6 to 2.4,
    // an output of 2147483648 gives 2.0.
    return lo + (hi - lo) * (static_cast<double>(engine_()) / 4294967296.0);
  }

 private:
  std::mt19937 engine_;
};

// Meets the plane at s.level and then checks the other two axes against lo and hi. The t it gives
// may be negative, so cast() tests it against t_min.
bool intersectRectangle(const Shape& s, const Vec3& o, const Vec3& d, double* t, double* cosi) {
  const double dn = get(d, s.axis);
  // A ray parallel to the plane has no single crossing, and the division below would fail.
  if (std::fabs(dn) < 1e-12) return false;
  const double tt = (s.level - get(o, s.axis)) / dn;
  const Vec3 p = o + d * tt;
  for (int a = 0; a < 3; ++a) {
    if (a == s.axis) continue;
    const double c = get(p, a);
    if (c < get(s.lo, a) || c > get(s.hi, a)) return false;
  }
  *t = tt;
  *cosi = std::fabs(dn);
  return true;
}

// Cuts the ray with the three pairs of faces: t0 is the latest entry, t1 the earliest exit. A ray
// from the origin along +y to a box with y from 8 to 10 gives t0 = 8 and t1 = 10. axis0 and axis1
// remember which face was met, for the cosine.
bool intersectBox(const Shape& s, const Vec3& o, const Vec3& d, double t_min, double* t,
                  double* cosi) {
  double t0 = -std::numeric_limits<double>::infinity();
  double t1 = std::numeric_limits<double>::infinity();
  int axis0 = 0;
  int axis1 = 0;
  for (int a = 0; a < 3; ++a) {
    const double oa = get(o, a);
    const double da = get(d, a);
    const double lo = get(s.lo, a);
    const double hi = get(s.hi, a);
    // Parallel to this pair of faces: the ray misses if it starts outside them, and otherwise they
    // set no limit.
    if (std::fabs(da) < 1e-12) {
      if (oa < lo || oa > hi) return false;
      continue;
    }
    double ta = (lo - oa) / da;
    double tb = (hi - oa) / da;
    if (ta > tb) std::swap(ta, tb);
    if (ta > t0) {
      t0 = ta;
      axis0 = a;
    }
    if (tb < t1) {
      t1 = tb;
      axis1 = a;
    }
    // Leaving one pair of faces before entering another means the ray passes beside the box.
    if (t0 > t1) return false;
  }
  if (t0 > t_min) {
    *t = t0;
    *cosi = std::fabs(get(d, axis0));
    return true;
  }
  // Reached when the entry is not beyond t_min, for example with an origin inside the box; the
  // exit face is then the hit.
  if (t1 > t_min) {
    *t = t1;
    *cosi = std::fabs(get(d, axis1));
    return true;
  }
  return false;
}

// Tests the side and both end caps of an upright cylinder and keeps the smallest t beyond t_min.
// The outputs are written only on a hit.
bool intersectPole(const Shape& s, const Vec3& o, const Vec3& d, double t_min, double* t,
                   double* cosi) {
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  double best_cos = 1.0;
  // side
  const double ox = o.x - s.lo.x;
  const double oy = o.y - s.lo.y;
  const double a = d.x * d.x + d.y * d.y;
  // A vertical ray never crosses the side, and a serves as a divisor below.
  if (a > 1e-15) {
    // Coefficients of a * t * t + b * t + c = 0 for the circle seen from above. A pole of radius
    // 0.1 straight ahead at distance 10 gives a = 1, b = -20, c = 99.99, and roots 9.9 and 10.1.
    const double b = 2 * (ox * d.x + oy * d.y);
    const double c = ox * ox + oy * oy - s.radius * s.radius;
    const double disc = b * b - 4 * a * c;
    if (disc >= 0) {
      const double sq = std::sqrt(disc);
      // Both roots are tried, because the nearer one may lie above or below the pole, or before
      // t_min, while the farther one counts.
      for (double tt : {(-b - sq) / (2 * a), (-b + sq) / (2 * a)}) {
        if (tt <= t_min || tt >= best) continue;
        const double z = o.z + d.z * tt;
        if (z < s.lo.z || z > s.hi.z) continue;
        // nx and ny form the outward normal of the side, which has no z part; dividing by the
        // radius gives it length 1.
        const double nx = (ox + d.x * tt) / s.radius;
        const double ny = (oy + d.y * tt) / s.radius;
        best = tt;
        best_cos = std::fabs(nx * d.x + ny * d.y);
        found = true;
      }
    }
  }
  // caps
  if (std::fabs(d.z) > 1e-12) {
    for (double zc : {s.lo.z, s.hi.z}) {
      const double tt = (zc - o.z) / d.z;
      if (tt <= t_min || tt >= best) continue;
      const double px = ox + d.x * tt;
      const double py = oy + d.y * tt;
      if (px * px + py * py > s.radius * s.radius) continue;
      best = tt;
      best_cos = std::fabs(d.z);
      found = true;
    }
  }
  if (found) {
    *t = best;
    *cosi = best_cos;
  }
  return found;
}

// Combines the height over the plane with the overhang past the edges: 3 off the plane and 4 past
// one edge gives 5. Above the rectangle the overhang is 0.
double distanceRectangle(const Shape& s, const Vec3& p) {
  double sum = 0;
  for (int a = 0; a < 3; ++a) {
    double delta;
    if (a == s.axis) {
      delta = get(p, a) - s.level;
    } else {
      const double c = get(p, a);
      delta = c - clamp(c, get(s.lo, a), get(s.hi, a));
    }
    sum += delta * delta;
  }
  return std::sqrt(sum);
}

// The result is positive on both sides of the surface: inside it is the gap to the nearest face,
// outside the straight distance to the closest face, edge or corner.
double distanceBox(const Shape& s, const Vec3& p) {
  double outside = 0;
  double inside = std::numeric_limits<double>::infinity();
  bool is_inside = true;
  for (int a = 0; a < 3; ++a) {
    const double c = get(p, a);
    const double lo = get(s.lo, a);
    const double hi = get(s.hi, a);
    if (c < lo || c > hi) {
      is_inside = false;
      const double delta = c < lo ? lo - c : c - hi;
      outside += delta * delta;
    } else {
      inside = std::min(inside, std::min(c - lo, hi - c));
    }
  }
  return is_inside ? inside : std::sqrt(outside);
}

double distancePole(const Shape& s, const Vec3& p) {
  const double rho = std::hypot(p.x - s.lo.x, p.y - s.lo.y);
  const double dr = rho - s.radius;
  const double dz_lo = s.lo.z - p.z;
  const double dz_hi = p.z - s.hi.z;
  const double dz = std::max(dz_lo, dz_hi);           // > 0 outside the z range
  if (dr <= 0 && dz <= 0) return std::min(-dr, -dz);  // inside the solid
  // Level with the side, or below directly over or under a cap, one distance is enough. Past both,
  // the nearest point is on the rim: 3 out and 4 up gives 5.
  if (dz <= 0) return dr;
  if (dr <= 0) return dz;
  return std::hypot(dr, dz);
}

}  // namespace

// The entries of lo and hi along axis are not used by the helpers, as level takes their place; on
// the other two axes lo must not exceed hi.
void Scene::addRectangle(const std::string& name, int axis, double level, const Vec3& lo,
                         const Vec3& hi, double reflectivity) {
  Shape s;
  s.kind = ShapeKind::kRectangle;
  s.name = name;
  s.axis = axis;
  s.level = level;
  s.lo = lo;
  s.hi = hi;
  s.reflectivity = reflectivity;
  shapes_.push_back(s);
}

void Scene::addBox(const std::string& name, const Vec3& lo, const Vec3& hi, double reflectivity) {
  Shape s;
  s.kind = ShapeKind::kBox;
  s.name = name;
  s.lo = lo;
  s.hi = hi;
  s.reflectivity = reflectivity;
  shapes_.push_back(s);
}

// Both corners hold the centre line, and their z values are the ends. The radius must be above
// zero, since intersectPole divides by it.
void Scene::addPole(const std::string& name, double cx, double cy, double radius, double z0,
                    double z1, double reflectivity) {
  Shape s;
  s.kind = ShapeKind::kPole;
  s.name = name;
  s.lo = {cx, cy, z0};
  s.hi = {cx, cy, z1};
  s.radius = radius;
  s.reflectivity = reflectivity;
  shapes_.push_back(s);
}

Scene Scene::standard(uint32_t seed) {
  Scene scene;
  const double g = -scene.sensor_height_;  // ground level in sensor coordinates
  // The sensor looks along +y; x is to its right.
  scene.addRectangle("ground", 2, g, {-45, 0, 0}, {45, 48, 0}, 0.22);
  scene.addRectangle("back wall", 1, 48, {-45, 0, g}, {45, 0, g + 7}, 0.55);
  scene.addRectangle("left wall", 0, -18, {0, 6, g}, {0, 48, g + 4.5}, 0.4);
  scene.addRectangle("right facade", 0, 22, {0, 14, g}, {0, 36, g + 9}, 0.65);

  // Boxes and poles draw from one sequence, so an added or removed draw changes the objects that
  // follow it.
  Dice dice(seed);
  // Boxes (parked cars, crates) on the ground inside the field of view, kept apart so that they
  // read as separate objects in a picture.
  const double box_y[] = {9.0, 15.0, 22.0, 30.0};
  // Consecutive boxes sit on opposite sides of x = 0. The closest pair, -5.5 and 4.0, keeps a gap
  // of at least 9.5 - 3.0 - 2.4 = 4.1 after the largest shifts and widths.
  const double box_x[] = {-5.5, 4.0, -10.0, 8.0};
  for (int i = 0; i < 4; ++i) {
    const double cx = box_x[i] + dice.uniform(-1.5, 1.5);
    const double cy = box_y[i] + dice.uniform(-1.5, 1.5);
    const double w = dice.uniform(1.6, 2.4);
    const double l = dice.uniform(2.0, 4.5);
    const double h = dice.uniform(1.2, 2.4);
    scene.addBox("box " + std::to_string(i + 1), {cx - w / 2, cy - l / 2, g},
                 {cx + w / 2, cy + l / 2, g + h}, dice.uniform(0.65, 0.9));
  }
  // Poles (street lights, posts) along a line to the right.
  for (int i = 0; i < 5; ++i) {
    // The poles start at y = 8, 15, 22, 29 and 36; shifts of up to 1 leave at least 5 between
    // neighbouring centres.
    const double cy = 8.0 + 7.0 * i + dice.uniform(-1.0, 1.0);
    const double cx = 12.5 + dice.uniform(-0.5, 0.5);
    scene.addPole("pole " + std::to_string(i + 1), cx, cy, dice.uniform(0.08, 0.2), g,
                  g + dice.uniform(4.0, 6.5), 0.95);
  }
  return scene;
}

// Returns the nearest hit beyond t_min, or a hit left at its defaults if there is none. On equal
// distances the shape added first stays, because the comparison is strict.
Hit Scene::cast(const Vec3& origin, const Vec3& dir, double t_min, int exclude) const {
  Hit hit;
  double best = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < shapes_.size(); ++i) {
    // A negative exclude matches no index, so no shape is left out.
    if (static_cast<int>(i) == exclude) continue;
    const Shape& s = shapes_[i];
    double t = 0;
    double cosi = 1;
    bool ok = false;
    switch (s.kind) {
      case ShapeKind::kRectangle:
        ok = intersectRectangle(s, origin, dir, &t, &cosi) && t > t_min;
        break;
      case ShapeKind::kBox:
        ok = intersectBox(s, origin, dir, t_min, &t, &cosi);
        break;
      case ShapeKind::kPole:
        ok = intersectPole(s, origin, dir, t_min, &t, &cosi);
        break;
    }
    if (ok && t < best) {
      best = t;
      hit.valid = true;
      hit.t = t;
      hit.shape = static_cast<int>(i);
      hit.cos_incidence = cosi;
    }
  }
  return hit;
}

// An empty scene gives infinity and index -1. The nearest pointer may be null if the caller does
// not need the index.
double Scene::distanceToSurface(const Vec3& p, int* nearest) const {
  double best = std::numeric_limits<double>::infinity();
  int which = -1;
  for (size_t i = 0; i < shapes_.size(); ++i) {
    const Shape& s = shapes_[i];
    double d = 0;
    switch (s.kind) {
      case ShapeKind::kRectangle:
        d = distanceRectangle(s, p);
        break;
      case ShapeKind::kBox:
        d = distanceBox(s, p);
        break;
      case ShapeKind::kPole:
        d = distancePole(s, p);
        break;
    }
    if (d < best) {
      best = d;
      which = static_cast<int>(i);
    }
  }
  if (nearest) *nearest = which;
  return best;
}

}  // namespace sim
}  // namespace tervane_driver
