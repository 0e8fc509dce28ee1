// A stand-in for the driver node with just the members the data path uses,
// so that decoding, conversion and frame assembly run as in the node without
// ROS. Its publication only records what it would have published.
#ifndef TERVANE_DRIVER_TEST__DATA_PATH_STAND_IN_HPP_
#define TERVANE_DRIVER_TEST__DATA_PATH_STAND_IN_HPP_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/point_types.hpp"

namespace tervane_driver {
namespace testing {

using Cloud = pcl::PointCloud<PointXYZIRT>;

// Keeps queued tasks until the test runs them.
class ManualPool {
 public:
  // The task is held in a std::function, so it must be copyable.
  template <typename F>
  void enqueue(F&& f) {
    tasks.emplace_back(std::forward<F>(f));
  }
  // The queue is swapped out before anything runs, because a task may enqueue another: growing the
  // vector being iterated would invalidate the loop. Such a task waits for the next runAll.
  void runAll() {
    std::vector<std::function<void()>> now;
    now.swap(tasks);
    for (auto& task : now) {
      task();
    }
  }
  std::vector<std::function<void()>> tasks;
};

// Shares the cloud rather than copying it, so a later change to the same cloud shows here too.
struct PublishedFrame {
  std::shared_ptr<Cloud> cloud;
  double stamp_time;
};

template <typename Pool>
struct DataPathStandIn {
  // The tables are filled before a conversion can be called on this object.
  DataPathStandIn() {
    lookup_tables::fillTrigTables(cos_table, sin_table);
    lookup_tables::fillTiltTables(lookup_tables::kTiltDegrees, tilt_cos, tilt_sin);
  }

  // Bound as the node binds them at start-up.
  void bindPlain() { convert_coordinate = SphericalConversion<DataPathStandIn>{this}; }
  // The conversion keeps pointers into this object, which therefore has to outlive it.
  void bindMirror() { convert_coordinate = MirrorConversion<DataPathStandIn>{this, &m_offset}; }

  // Converts directly, whichever conversion is bound in convert_coordinate.
  int32_t convertCoordinate(const Firing& lidardata) {
    return SphericalConversion<DataPathStandIn>{this}(lidardata);
  }
  int32_t convertCoordinateDistortion(const Firing& lidardata) {
    return MirrorConversion<DataPathStandIn>{this, &m_offset}(lidardata);
  }

  // Each pending frame is taken once: the flag is cleared under the lock, so a second call without
  // a new frame returns early. The flag is cleared even when keep_published is false and the frame
  // is not recorded.
  void publishPointCloud() {
    std::lock_guard<std::mutex> lock(cloud_mutex);
    if (!publish_pending) {
      return;
    }
    publish_pending = false;
    if (keep_published) {
      published.push_back({publish_cloud, publish_stamp_time});
    }
  }

  std::unique_ptr<Pool> thread_pool = std::make_unique<Pool>();
  std::array<double, kTrigTableSize> cos_table{};
  std::array<double, kTrigTableSize> sin_table{};
  std::array<double, 4> tilt_cos{};
  std::array<double, 4> tilt_sin{};
  std::vector<double> mirror_terms;
  float m_offset = 6.37f;
  std::shared_ptr<Cloud> current_cloud = std::make_shared<Cloud>();
  std::shared_ptr<Cloud> next_cloud = std::make_shared<Cloud>();
  std::shared_ptr<Cloud> publish_cloud = std::make_shared<Cloud>();
  std::vector<std::shared_ptr<Cloud>> spare_clouds;
  // Held by publishPointCloud while it reads the pending cloud, its stamp and flag, and appends to
  // published.
  std::mutex cloud_mutex;
  double publish_stamp_time = 0.0;
  bool publish_pending = false;
  bool current_cloud_publishable = true;
  bool next_cloud_publishable = true;
  bool packet_publishable = true;
  double min_range = 0.3;
  double max_range = 150.0;
  int32_t scan_start_angle = -60;
  int32_t scan_end_angle = 60;
  double current_packet_time = 0.0;
  // Empty until bindPlain or bindMirror has run; calling it before then throws
  // std::bad_function_call.
  std::function<int32_t(const Firing&)> convert_coordinate;
  double last_packet_time = 0.0;
  double frame_start_time = 0.0;
  int32_t frame_marker_count = 0;
  bool packet_decoded = false;
  std::atomic<bool> frame_pair_mode{false};
  std::atomic<double> vertical_angle_scale{0.01};
  // When false, frames are consumed without being kept, so published does not grow or hold clouds
  // alive.
  bool keep_published = true;
  std::vector<PublishedFrame> published;
};

}  // namespace testing
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER_TEST__DATA_PATH_STAND_IN_HPP_
