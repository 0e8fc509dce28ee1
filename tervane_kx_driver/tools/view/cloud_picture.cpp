#include "tervane_driver/view/cloud_picture.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace tervane_driver {
namespace view {

namespace {

constexpr int kBins = 64;  // colour bins: one cairo path per bin keeps drawing fast

struct Range {
  double lo = 0;
  double hi = 1;
  double span() const { return hi - lo; }
};

// The 0.5 % and 99.5 % quantiles: a few stray returns must not shrink the picture.
Range robustRange(std::vector<double> v, double include, double step) {
  Range r;
  if (v.empty()) {
    r.lo = include - step;
    r.hi = include + step;
    return r;
  }
  const size_t lo_i = v.size() / 200;
  const size_t hi_i = v.size() - 1 - v.size() / 200;
  std::nth_element(v.begin(), v.begin() + lo_i, v.end());
  r.lo = v[lo_i];
  std::nth_element(v.begin(), v.begin() + hi_i, v.end());
  r.hi = v[hi_i];
  r.lo = std::min(r.lo, include);
  r.hi = std::max(r.hi, include);
  r.lo = std::floor(r.lo / step) * step;
  r.hi = std::ceil(r.hi / step) * step;
  if (r.hi - r.lo < step) r.hi = r.lo + step;
  return r;
}

double gridStep(double span) {
  if (span <= 12) return 1;
  if (span <= 30) return 2;
  if (span <= 80) return 5;
  if (span <= 200) return 10;
  return 25;
}

struct Colour {
  double r, g, b;
};

Colour lineColour(int ring) {
  static const Colour colours[4] = {
      {0.98, 0.36, 0.31}, {0.99, 0.80, 0.24}, {0.30, 0.85, 0.45}, {0.30, 0.65, 1.00}};
  return colours[((ring % 4) + 4) % 4];
}

Colour binColour(int bin, Colouring colouring) {
  if (colouring == Colouring::kLine) return lineColour(bin);
  Colour c;
  intensityColour((bin + 0.5) * 256.0 / kBins, &c.r, &c.g, &c.b);
  return c;
}

int binOf(const PicturePoint& p, Colouring colouring) {
  if (colouring == Colouring::kLine) return p.ring % 4;
  const int b = static_cast<int>(p.intensity * kBins / 256.0f);
  return std::max(0, std::min(kBins - 1, b));
}

// A panel maps metres (u horizontal, v vertical, v up) to pixels.
struct Panel {
  double x0, y0;  // top-left corner in pixels
  double scale;   // pixels per metre
  Range u, v;
  double width() const { return u.span() * scale; }
  double height() const { return v.span() * scale; }
  double px(double uu) const { return x0 + (uu - u.lo) * scale; }
  double py(double vv) const { return y0 + (v.hi - vv) * scale; }
};

void setGrey(cairo_t* cr, double level, double alpha = 1.0) {
  cairo_set_source_rgba(cr, level, level, level * 1.05, alpha);
}

void text(cairo_t* cr, double x, double y, const std::string& s, double size, double align = 0) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, s.c_str());
}

std::string metres(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", std::fabs(v) < 1e-9 ? 0.0 : v);
  return buf;
}

void drawPanel(cairo_t* cr, const Panel& p, const std::string& u_name, const std::string& v_name,
               const std::string& caption) {
  cairo_rectangle(cr, p.x0, p.y0, p.width(), p.height());
  cairo_set_source_rgb(cr, 0.09, 0.10, 0.12);
  cairo_fill(cr);
  const double step_u = gridStep(p.u.span());
  const double step_v = std::min(step_u, gridStep(p.v.span()));
  cairo_set_line_width(cr, 1.0);
  for (double u = std::ceil(p.u.lo / step_u) * step_u; u <= p.u.hi + 1e-9; u += step_u) {
    setGrey(cr, std::fabs(u) < 1e-9 ? 0.45 : 0.25);
    cairo_move_to(cr, std::round(p.px(u)) + 0.5, p.y0);
    cairo_line_to(cr, std::round(p.px(u)) + 0.5, p.y0 + p.height());
    cairo_stroke(cr);
    setGrey(cr, 0.7);
    text(cr, p.px(u), p.y0 + p.height() + 16, metres(u), 12, 0.5);
  }
  for (double v = std::ceil(p.v.lo / step_v) * step_v; v <= p.v.hi + 1e-9; v += step_v) {
    setGrey(cr, std::fabs(v) < 1e-9 ? 0.45 : 0.25);
    cairo_move_to(cr, p.x0, std::round(p.py(v)) + 0.5);
    cairo_line_to(cr, p.x0 + p.width(), std::round(p.py(v)) + 0.5);
    cairo_stroke(cr);
    setGrey(cr, 0.7);
    text(cr, p.x0 - 6, p.py(v) + 4, metres(v), 12, 1.0);
  }
  setGrey(cr, 0.85);
  text(cr, p.x0 + p.width(), p.y0 + p.height() + 34, u_name, 13, 1.0);
  cairo_save(cr);
  cairo_move_to(cr, p.x0 - 42, p.y0 + 4);
  cairo_rotate(cr, -M_PI / 2);
  cairo_set_font_size(cr, 13);
  cairo_text_extents_t e;
  cairo_text_extents(cr, v_name.c_str(), &e);
  cairo_rel_move_to(cr, -e.x_advance, 0);
  cairo_show_text(cr, v_name.c_str());
  cairo_restore(cr);
  setGrey(cr, 0.95);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  text(cr, p.x0, p.y0 - 8, caption, 14);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

// Scale bar in the lower left corner of a panel.
void drawScaleBar(cairo_t* cr, const Panel& p) {
  const double length = gridStep(p.u.span()) * 2;
  const double x = p.x0 + 16;
  const double y = p.y0 + p.height() - 16;
  cairo_rectangle(cr, x - 6, y - 22, length * p.scale + 12, 30);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  cairo_fill(cr);
  setGrey(cr, 0.95);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, x, y);
  cairo_line_to(cr, x + length * p.scale, y);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 1.5);
  for (double end : {x, x + length * p.scale}) {
    cairo_move_to(cr, end, y - 6);
    cairo_line_to(cr, end, y + 4);
    cairo_stroke(cr);
  }
  text(cr, x + length * p.scale / 2, y - 9, metres(length) + " m", 12, 0.5);
}

// Points are drawn in layers, farthest from the viewer first (`depth_of` larger is farther), so
// that near objects stay visible in front of walls; within a layer one path per colour bin.
template <typename U, typename V, typename D>
void drawPoints(cairo_t* cr, const Panel& p, const std::vector<PicturePoint>& points,
                Colouring colouring, U u_of, V v_of, D depth_of, double size) {
  cairo_save(cr);
  cairo_rectangle(cr, p.x0, p.y0, p.width(), p.height());
  cairo_clip(cr);
  constexpr int kLayers = 6;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (const auto& pt : points) {
    lo = std::min(lo, static_cast<double>(depth_of(pt)));
    hi = std::max(hi, static_cast<double>(depth_of(pt)));
  }
  const double span = std::max(1e-6, hi - lo);
  std::vector<std::vector<const PicturePoint*>> bins(kBins * kLayers);
  for (const auto& pt : points) {
    const int layer = std::min(kLayers - 1, static_cast<int>((hi - depth_of(pt)) / span * kLayers));
    bins[layer * kBins + binOf(pt, colouring)].push_back(&pt);
  }
  for (size_t b = 0; b < bins.size(); ++b) {
    if (bins[b].empty()) continue;
    const Colour c = binColour(static_cast<int>(b % kBins), colouring);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.9);
    for (const PicturePoint* pt : bins[b]) {
      cairo_rectangle(cr, p.px(u_of(*pt)) - size / 2, p.py(v_of(*pt)) - size / 2, size, size);
    }
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void drawSensor(cairo_t* cr, double x, double y, bool facing_up) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  if (facing_up) {
    cairo_move_to(cr, x, y - 9);
    cairo_line_to(cr, x - 6, y + 5);
    cairo_line_to(cr, x + 6, y + 5);
  } else {
    cairo_move_to(cr, x + 9, y);
    cairo_line_to(cr, x - 5, y - 6);
    cairo_line_to(cr, x - 5, y + 6);
  }
  cairo_close_path(cr);
  cairo_fill(cr);
}

void drawLegend(cairo_t* cr, double x, double y, Colouring colouring) {
  setGrey(cr, 0.85);
  if (colouring == Colouring::kLine) {
    text(cr, x, y + 12, "line", 13);
    for (int k = 0; k < 4; ++k) {
      const Colour c = lineColour(k);
      cairo_set_source_rgb(cr, c.r, c.g, c.b);
      cairo_rectangle(cr, x + 50 + k * 70, y, 14, 14);
      cairo_fill(cr);
      setGrey(cr, 0.85);
      text(cr, x + 70 + k * 70, y + 12, std::to_string(k), 13);
    }
    return;
  }
  text(cr, x, y + 12, "intensity", 13);
  const double bx = x + 80;
  const double w = 320;
  for (int i = 0; i < 256; ++i) {
    double r, g, b;
    intensityColour(i, &r, &g, &b);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_rectangle(cr, bx + i * w / 256, y, w / 256 + 0.6, 14);
    cairo_fill(cr);
  }
  setGrey(cr, 0.85);
  for (int t : {0, 64, 128, 192, 255})
    text(cr, bx + t * w / 256, y + 30, std::to_string(t), 11, 0.5);
}

}  // namespace

void intensityColour(double intensity, double* r, double* g, double* b) {
  // A perceptually ordered rainbow (polynomial fit of "turbo"), starting above its darkest end
  // so that weak returns stay visible on the dark background.
  const double x = 0.08 + 0.92 * std::max(0.0, std::min(1.0, intensity / 255.0));
  auto clamp01 = [](double v) { return std::max(0.0, std::min(1.0, v)); };
  *r = clamp01(0.13572138 +
               x * (4.61539260 + x * (-42.66032258 +
                                      x * (132.13108234 + x * (-152.94239396 + x * 59.28637943)))));
  *g = clamp01(
      0.09140261 +
      x * (2.19418839 + x * (4.84296658 + x * (-14.18503333 + x * (4.27729857 + x * 2.82956604)))));
  *b = clamp01(0.10667330 +
               x * (12.64194608 + x * (-60.58204836 +
                                       x * (110.36276771 + x * (-89.90310912 + x * 27.34824973)))));
}

bool writeCloudPicture(const std::vector<PicturePoint>& points, const std::string& path,
                       const PictureOptions& options, std::string* error) {
  std::vector<double> xs, ys, zs;
  xs.reserve(points.size());
  ys.reserve(points.size());
  zs.reserve(points.size());
  for (const auto& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    xs.push_back(p.x);
    ys.push_back(p.y);
    zs.push_back(p.z);
  }
  Range rx = robustRange(xs, 0.0, 5.0);
  Range ry = robustRange(ys, 0.0, 5.0);
  const Range rz = robustRange(zs, 0.0, 1.0);

  const int width = std::max(600, options.width);
  const double left = 70, right = 30, caption = 78;
  const double usable = width - left - right;
  // Top view: x to the right, y (the viewing direction) up.
  Panel top{0, 0, std::min(usable / rx.span(), 640.0 / ry.span()), rx, ry};
  top.x0 = left + (usable - top.width()) / 2;
  top.y0 = caption + 26;
  // Side view: y to the right, z up.
  Panel side{0, 0, std::min(usable / ry.span(), 300.0 / rz.span()), ry, rz};
  side.x0 = left + (usable - side.width()) / 2;
  side.y0 = top.y0 + top.height() + 78;
  const int height = static_cast<int>(side.y0 + side.height() + 100);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.05, 0.06, 0.07);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  setGrey(cr, 0.97);
  text(cr, left, 30, options.title.empty() ? "point cloud" : options.title, 20);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  setGrey(cr, 0.75);
  text(cr, left, 54, options.subtitle, 13);

  drawPanel(cr, top, "x (m)", "y (m)", "top view");
  drawPoints(
      cr, top, points, options.colouring, [](const PicturePoint& p) { return p.x; },
      [](const PicturePoint& p) { return p.y; }, [](const PicturePoint& p) { return -p.z; },
      std::max(1.2, top.scale * 0.08));
  drawSensor(cr, top.px(0), top.py(0), true);
  drawScaleBar(cr, top);

  std::vector<PicturePoint> corridor;
  if (options.side_corridor > 0) {
    for (const auto& p : points) {
      if (std::fabs(p.x) <= options.side_corridor) corridor.push_back(p);
    }
  }
  const std::vector<PicturePoint>& side_points = options.side_corridor > 0 ? corridor : points;
  drawPanel(cr, side, "y (m)", "z (m)",
            options.side_corridor > 0
                ? "side view (points with |x| up to " + metres(options.side_corridor) + " m)"
                : "side view");
  drawPoints(
      cr, side, side_points, options.colouring, [](const PicturePoint& p) { return p.y; },
      [](const PicturePoint& p) { return p.z; },
      [](const PicturePoint& p) { return std::fabs(p.x); }, std::max(1.2, side.scale * 0.06));
  drawSensor(cr, side.px(0), side.py(0), false);
  drawScaleBar(cr, side);

  drawLegend(cr, left, height - 50, options.colouring);

  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace view
}  // namespace tervane_driver
