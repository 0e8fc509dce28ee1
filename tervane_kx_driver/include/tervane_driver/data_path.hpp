// The data path without ROS: what decoding, conversion and frame assembly share (tables,
// mirror terms, the clouds being filled and the completed one, the cloud lock, frame counters,
// packet times and the device model), and the operations on it. The node owns one and wraps
// its operations; tests, benchmarks and fuzz targets use one on its own.
#ifndef TERVANE_DRIVER__DATA_PATH_HPP_
#define TERVANE_DRIVER__DATA_PATH_HPP_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tervane_driver/batch_decoding.hpp"
#include "tervane_driver/coordinate_conversion.hpp"
#include "tervane_driver/firing.hpp"
#include "tervane_driver/frame_assembly.hpp"
#include "tervane_driver/huge_pages.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/packet_decoding.hpp"
#include "tervane_driver/point_cloud.hpp"
#include "tervane_driver/point_types.hpp"

namespace tervane_driver {

// What sets the two device models apart. The first data packet says which one sends; each
// data path holds its own, so that nodes in one process never share it.
struct DeviceModel {
  std::array<double, 4> tilt_degrees;  // tilt of lines 0 to 3
  float mirror_offset;                 // vertical offset of the mirror model, degrees
  float distance_unit;                 // metres per distance count
  double vertical_scale;               // degrees per vertical count until the device says
};

inline constexpr DeviceModel kStandardModel{lookup_tables::kTiltDegrees, 6.37f, 0.001f, 0.01};
inline constexpr DeviceModel kVariantModel{lookup_tables::kVariantTiltDegrees, 10.82f, 0.004f,
                                           0.01};

inline bool operator==(const DeviceModel& a, const DeviceModel& b) {
  return a.tilt_degrees == b.tilt_degrees && a.mirror_offset == b.mirror_offset &&
         a.distance_unit == b.distance_unit && a.vertical_scale == b.vertical_scale;
}

// Which conversion turns a return into a point. Chosen once per packet, outside the record
// loop, so that the chosen one is inlined into it.
enum class Conversion {
  kNone,       // not bound yet: the first accepted return raises bad_function_call
  kSpherical,  // the device has corrected the distortion
  kMirror,     // the driver corrects it through the mirror model
};

class DataPath {
 public:
  using Cloud = PointCloudXYZIRT;

  DataPath() {
    lookup_tables::fillTrigTables(cos_table, sin_table);
    for (std::size_t i = 0; i < kTrigTableSize; ++i) {
      trig_pairs[2 * i] = cos_table[i];
      trig_pairs[2 * i + 1] = sin_table[i];
    }
    setModel(kStandardModel);
    // A hand-over schedules at most one publication, so at most two end between hand-overs.
    sent_clouds.reserve(4);
    collected_clouds_.reserve(4);
  }

  DataPath(const DataPath&) = delete;
  DataPath& operator=(const DataPath&) = delete;

  // Set before acquisition runs: the mirror terms are worked out from the tilt at the first
  // mirror conversion after it.
  void setModel(const DeviceModel& model) {
    model_ = model;
    lookup_tables::fillTiltTables(model.tilt_degrees, tilt_cos, tilt_sin);
    mirror_terms.clear();
    vertical_angle_scale = model.vertical_scale;
  }
  const DeviceModel& model() const { return model_; }

  // Called at a hand-over when no publication is pending; whatever it starts ends by calling
  // takeFrame. Runs on the decoding thread.
  void onFrameReady(std::function<void()> schedule) { schedule_publication_ = std::move(schedule); }

  // Hands the completed frame, if one is pending, to `publish(Cloud&, double stamp_time)`, which
  // may lend its points' storage out (to a message) and must give it back before it returns,
  // and marks it taken whether or not it is sent: the next hand-over schedules a publication
  // only when none is pending. False when another publication took it first. Publications run
  // one at a time, outside the cloud lock: a middleware that blocks in publishing (a reliable
  // writer waiting on a slow reader) must never hold up the decoding thread at a marker.
  template <typename Publish>
  bool takeFrame(Publish&& publish) {
    std::lock_guard<std::mutex> sending(publication_mutex);
    double stamp_time;
    {
      std::lock_guard<std::mutex> lock(cloud_mutex);
      if (!publish_pending) {
        return false;
      }
      publish_pending = false;
      sending_cloud = std::move(publish_cloud);
      stamp_time = publish_stamp_time;
    }
    publish(*sending_cloud, stamp_time);
    std::shared_ptr<Cloud> unkept;
    {
      std::lock_guard<std::mutex> lock(cloud_mutex);
      // Room for every publication that can end between two hand-overs; the storage is never
      // grown here.
      if (sent_clouds.size() < sent_clouds.capacity()) {
        sent_clouds.push_back(std::move(sending_cloud));
      } else {
        unkept = std::move(sending_cloud);
      }
    }
    return true;
  }

  void convertSpherical(const Firing& firing) {
    append(sphericalToCartesian<2>(firing, trig_pairs.data(), trig_pairs.data() + 1), firing);
  }

  void convertMirror(const Firing& firing) {
    prepareMirrorTerms();
    append(mirrorToCartesianTabled<2>(firing, trig_pairs.data(), trig_pairs.data() + 1,
                                      mirror_terms.data(), model_.mirror_offset),
           firing);
  }

  void prepareMirrorTerms() {
    if (mirror_terms.empty()) {
      mirror_terms.resize(kMirrorTermsSize);
      fillMirrorTerms(mirror_terms.data(), cos_table.data(), sin_table.data(), tilt_cos.data(),
                      tilt_sin.data());
    }
  }

  // A converted return into the clouds being filled: the second one only while it may be
  // needed (see next_cloud_filled).
  void append(const Cartesian& position, const Firing& firing) {
    if (next_cloud_filled) {
      appendPoint(*current_cloud, *next_cloud, position, firing);
    } else {
      appendPoint(*current_cloud, position, firing);
    }
  }

  // The chosen conversion, looked up for this one return.
  void convert(const Firing& firing) {
    switch (conversion) {
      case Conversion::kSpherical:
        convertSpherical(firing);
        return;
      case Conversion::kMirror:
        convertMirror(firing);
        return;
      case Conversion::kNone:
        break;
    }
    throw std::bad_function_call();
  }

  // Decodes one packet whose time is current_packet_time with the chosen conversion. The
  // counter check, which differs between the echo modes, is the caller's.
  template <typename Echo>
  void decodePacket(const uint8_t* data) {
    // A frame without end: only a marker changes anything, and the returns after a marker in
    // this packet belong to the new frame.
    if (current_cloud->size() >= kMaxFramePoints) {
      decodePacketWith<Echo>(data, [this](const Firing& firing) {
        if (current_cloud->size() < kMaxFramePoints) {
          convert(firing);
        }
      });
      return;
    }
    switch (conversion) {
      case Conversion::kSpherical:
        if (batch_lanes == BatchLanes::kOneByOne) {
          decodePacketWith<Echo>(data, [this](const Firing& firing) { convertSpherical(firing); });
        } else {
          decodePacketBatched<Echo>(data, SphericalBatch{trig_pairs.data()});
        }
        return;
      case Conversion::kMirror:
        if (batch_lanes == BatchLanes::kOneByOne) {
          decodePacketWith<Echo>(data, [this](const Firing& firing) { convertMirror(firing); });
        } else {
          // The terms depend only on the tilt tables, which stay as they are within a packet.
          prepareMirrorTerms();
          decodePacketBatched<Echo>(
              data, MirrorBatch{trig_pairs.data(), mirror_terms.data(), model_.mirror_offset});
        }
        return;
      case Conversion::kNone:
        decodePacketWith<Echo>(data, [this](const Firing& firing) { convert(firing); });
        return;
    }
  }

  // decodePacket with each accepted return given to `on_firing(const Firing&)`.
  template <typename Echo, typename OnFiring>
  void decodePacketWith(const uint8_t* data, OnFiring&& on_firing) {
    decodeWith([&](const DecodeSettings& settings, double last_time, double time) {
      decodeRecords<Echo>(data, settings, last_time, time, frame_start_time,
                          std::forward<OnFiring>(on_firing), [this] { closeFrame(); });
    });
  }

  // decodePacket through the batch walk with the conversion of `batch`: the packet's points are
  // gathered in a buffer and appended to the clouds at once, before each marker and at the end.
  template <typename Echo, typename Batch>
  void decodePacketBatched(const uint8_t* data, const Batch& batch) {
    decodeWith([&](const DecodeSettings& settings, double last_time, double time) {
      prefetchEnd(*current_cloud, kPacketReturns<Echo>);
      if (next_cloud_filled) {
        prefetchEnd(*next_cloud, kPacketReturns<Echo>);
      }
      PointXYZIRT points[kPacketReturns<Echo>];
      decodeRecordsBatched<Echo>(
          batch_lanes, data, settings, last_time, time, frame_start_time, batch, points,
          [this](const PointXYZIRT* gathered, std::size_t count) { append(gathered, count); },
          [this] { closeFrame(); });
    });
  }

  // Points gathered from a packet into the clouds being filled, as append does one by one.
  void append(const PointXYZIRT* points, std::size_t count) {
    appendPoints(*current_cloud, points, count);
    if (next_cloud_filled) {
      appendPoints(*next_cloud, points, count);
    }
  }

  // The settings and times of a packet for `walk(const DecodeSettings&, double last_time,
  // double time)`, which goes through its records.
  template <typename Walk>
  void decodeWith(Walk&& walk) {
    DecodeSettings settings;
    settings.min_range = min_range;
    settings.max_range = max_range;
    settings.scan_start_angle = scan_start_angle;
    settings.scan_end_angle = scan_end_angle;
    settings.distance_acc = model_.distance_unit;
    settings.vertical_angle_scale = vertical_angle_scale.load();
    // The frames this packet's returns go into may not be published; those begun at its
    // markers are marked as they are made.
    if (!packet_publishable) {
      current_cloud_publishable = false;
      next_cloud_publishable = false;
    }
    const double time = current_packet_time;
    // The first packet has no predecessor: a zero time step keeps its record times, and any
    // marker in it, meaningful.
    const double last_time = packet_decoded ? last_packet_time : time;
    walk(static_cast<const DecodeSettings&>(settings), last_time, time);
    last_packet_time = time;
    packet_decoded = true;
  }

  // The frame marker has just set frame_start_time.
  void closeFrame() {
    // Only whether more than one marker was seen matters, so the count stops at its largest
    // value: a stream of markers would otherwise overflow it within half an hour, and frame
    // pairs would no longer be published.
    if (frame_marker_count < INT32_MAX) {
      ++frame_marker_count;
    }
    const FrameRotation rotation = frameRotation(frame_pair_mode.load(), frame_marker_count);
    // The interval that just ended was not written into the second cloud, since the marker that
    // began it was outside frame-pair mode and began the current cloud too: the current cloud
    // holds exactly that interval, and the second is made its copy, as if written alongside.
    if (rotation.carry_interval && !next_cloud_filled) {
      *next_cloud = *current_cloud;
    }
    // A frame holding a return that must not go out ends like one never complete.
    const bool publish = rotation.publish && current_cloud_publishable;
    const std::size_t completed_points = current_cloud->size();
    std::shared_ptr<Cloud> replaced;
    if (publish) {
      bool queued;
      {
        std::lock_guard<std::mutex> lock(cloud_mutex);
        // A frame still waiting here was never published and now never will be.
        replaced = std::move(publish_cloud);
        publish_cloud = current_cloud;
        sent_clouds.swap(collected_clouds_);
        publish_stamp_time = frame_start_time;
        queued = publish_pending;
        publish_pending = true;
      }
      // The publication already scheduled sends this newer frame: however fast markers come,
      // at most one publication is pending.
      if (!queued && schedule_publication_) {
        schedule_publication_();
      }
    } else {
      recycleCloud(std::move(current_cloud));
    }
    // The clouds are emptied after the lock, so releasing a frame's points never holds up a
    // publication; none touches them once they have left publish_cloud and sent_clouds.
    recycleCloud(std::move(replaced));
    for (std::shared_ptr<Cloud>& sent : collected_clouds_) {
      recycleCloud(std::move(sent));
    }
    collected_clouds_.clear();
    std::shared_ptr<Cloud> released = std::move(next_cloud);
    if (rotation.carry_interval) {
      current_cloud = std::move(released);
      current_cloud_publishable = next_cloud_publishable;
    } else {
      recycleCloud(std::move(released));
      current_cloud = takeCloud(completed_points);
      current_cloud_publishable = packet_publishable;
    }
    next_cloud = takeCloud(completed_points);
    next_cloud_publishable = packet_publishable;
    // Outside frame-pair mode the second cloud is recycled unread at the next marker; should
    // the mode begin before it, that marker copies the current cloud into it.
    next_cloud_filled = rotation.carry_interval;
  }

  // Counts a data packet's counter; the packets lost since the previous one, 0 when none.
  int64_t countPacket(int64_t counter) {
    current_packet_number = counter;
    const int64_t lost = lostPackets(last_packet_number, current_packet_number);
    if (lost > 0) {
      total_packet_loss = addLostPackets(total_packet_loss, lost);
    }
    last_packet_number = current_packet_number;
    return lost;
  }

  // Trigonometry tables, 0.01 degree per entry, and the tilt of each line.
  std::array<double, kTrigTableSize> cos_table{};
  std::array<double, kTrigTableSize> sin_table{};
  // The tables the conversions read at every return, in huge pages where the kernel offers them.
  using Table = std::vector<double, HugePageAllocator<double>>;
  // The same, each cosine beside its sine, for the conversions: after the decoding thread has
  // slept, an azimuth's two values are one cache miss rather than two.
  Table trig_pairs = Table(2 * kTrigTableSize);
  std::array<double, 4> tilt_cos{};
  std::array<double, 4> tilt_sin{};
  // The mirror model's terms per line and vertical entry, worked out from the final tilt
  // tables at the first conversion that needs them.
  Table mirror_terms;
  Conversion conversion = Conversion::kNone;
  // How the bound conversions go through a packet's records; any available choice gives the
  // same clouds.
  BatchLanes batch_lanes = bestBatchLanes();

  // Range and angle limits of the returns kept.
  double min_range = 0.3;
  double max_range = 150.0;
  int32_t scan_start_angle = -60;
  int32_t scan_end_angle = 60;

  // Frame assembly; cloud_mutex guards publish_cloud, publish_stamp_time, publish_pending and
  // sent_clouds.
  std::shared_ptr<Cloud> current_cloud = std::make_shared<Cloud>();
  std::shared_ptr<Cloud> next_cloud = std::make_shared<Cloud>();
  // The completed frame waiting for a publication; null once one has taken it.
  std::shared_ptr<Cloud> publish_cloud = std::make_shared<Cloud>();
  // Frames whose publication has ended, until the next hand-over keeps their storage for new
  // frames.
  std::vector<std::shared_ptr<Cloud>> sent_clouds;
  // Held for the whole of a publication, so that publications never overlap (the node fills
  // one message for them all) while the decoding thread never waits for one; it guards
  // sending_cloud, the frame being sent.
  std::mutex publication_mutex;
  std::shared_ptr<Cloud> sending_cloud;
  // Emptied clouds of earlier frames whose storage the next new clouds reuse; the decoding
  // thread's alone.
  std::vector<std::shared_ptr<Cloud>> spare_clouds;
  std::mutex cloud_mutex;
  double publish_stamp_time = 0.0;
  // Set at each hand-over, cleared by the publication that takes it, so that a completed
  // frame goes out at most once.
  bool publish_pending = false;
  // Whether each cloud being filled may be published: false once it holds a return that must
  // not go out (decoded before the device's vertical scale was known, or in a mode the device
  // has since left); packet_publishable says it of the packet being decoded. The decoding
  // thread's alone.
  bool current_cloud_publishable = true;
  bool next_cloud_publishable = true;
  bool packet_publishable = true;
  // Whether the returns since the last marker are written into the second cloud as well as
  // into the current one; the decoding thread's alone. Until the first marker both are.
  bool next_cloud_filled = true;

  // Packet times and frame counters.
  double current_packet_time = 0.0;
  double last_packet_time = 0.0;
  double frame_start_time = 0.0;
  int32_t frame_marker_count = 0;
  // Until the first packet has been decoded there is no previous packet time.
  bool packet_decoded = false;
  int64_t last_packet_number = -1;
  int64_t current_packet_number = 0;
  int64_t total_packet_loss = 0;

  // Written from the device information, read by the decoder.
  std::atomic<bool> frame_pair_mode{false};
  std::atomic<double> vertical_angle_scale{0.01};

 private:
  // A cloud that leaves at a marker is kept, emptied, for the next new cloud: a frame's points
  // take megabytes, and memory fresh from the system costs a page fault for every 128 points
  // written into it. Only a cloud that no one else holds is kept (a test may keep what was
  // published).
  void recycleCloud(std::shared_ptr<Cloud>&& cloud) {
    if (cloud == nullptr || cloud.use_count() != 1) {
      cloud.reset();
      return;
    }
    auto points = std::move(cloud->points);
    points.clear();
    // Everything else as in a cloud just made.
    *cloud = Cloud();
    cloud->points = std::move(points);
    spare_clouds.push_back(std::move(cloud));
  }

  // A new empty cloud for a frame like the one of `completed_points` that just ended, on
  // storage kept from an earlier frame when there is some of a fitting size. Kept storage that
  // already holds such a frame is taken as it is: the margin of frameReserve is for the spread
  // of the frame size, and growing it by a few points would cost the very fresh memory that
  // recycling avoids.
  std::shared_ptr<Cloud> takeCloud(std::size_t completed_points) {
    const std::size_t capacity = frameReserve(completed_points);
    while (!spare_clouds.empty()) {
      std::shared_ptr<Cloud> cloud = std::move(spare_clouds.back());
      spare_clouds.pop_back();
      // Far more room than a frame needs is given back rather than held.
      if (cloud->points.capacity() <= 2 * capacity + 1024) {
        if (cloud->points.capacity() < completed_points) {
          cloud->points.reserve(capacity);
        }
        return cloud;
      }
    }
    return newCloud<Cloud>(capacity);
  }

  // What sent_clouds held at the latest hand-over; the decoding thread's alone.
  std::vector<std::shared_ptr<Cloud>> collected_clouds_;
  DeviceModel model_ = kStandardModel;
  std::function<void()> schedule_publication_;
};

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__DATA_PATH_HPP_
