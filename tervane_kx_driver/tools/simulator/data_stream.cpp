/*
 * Turns a scene and the device settings into a continuing series of data packets. renderSweep
 * casts one ray per row, column and line and keeps the results as a list of records with frame
 * markers; next() copies that list into packets and starts again at its end. startSweep puts
 * pending settings into effect at that boundary, so the records of one sweep come from one set of
 * settings. Ray casting is repeated there only when a setting that shapes the records has changed.
 */
#include "tervane_driver/sim/data_stream.hpp"

#include <algorithm>
#include <cmath>

namespace tervane_driver {
namespace sim {

namespace {

// Sub-beams around the centre of the footprint, in raw units: they find the edges where a beam
// is split between a near and a far surface.
constexpr int kFootprintAzimuthRaw = 8;      // 0.08 degrees
// Kept in degrees because the raw vertical unit depends on the settings; renderSweep converts it
// and uses at least one raw unit.
constexpr double kFootprintVertical = 0.04;  // degrees

// The splitmix64 step: neighbouring inputs give outputs that look unrelated. It keeps no state, so
// the same input gives the same output.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Compares the settings that change what renderSweep produces. Others, such as send_invalid or the
// time form, are applied while packets are filled and need no new ray casting. A new setting that
// affects records must be added here, or the old sweep stays in use.
bool sameSweepShape(const DeviceSettings& a, const DeviceSettings& b) {
  return a.double_echo == b.double_echo && a.device_correction == b.device_correction &&
         a.frame_rate == b.frame_rate && a.variant == b.variant &&
         a.fine_vertical == b.fine_vertical && a.frame_pair == b.frame_pair;
}

}  // namespace

// The angle factor runs from 0.3 at grazing incidence to 1.0 head-on: reflectivity 0.4 with cosine
// 0.5 gives 255 * 0.4 * 0.65 = 66.3, so 66. The floor of 1 keeps a weak hit apart from the 0 of a
// dropped return.
uint8_t intensityOf(double reflectivity, double cos_incidence) {
  const double v = 255.0 * reflectivity * (0.3 + 0.7 * std::fabs(cos_incidence));
  return static_cast<uint8_t>(std::max(1.0, std::min(255.0, std::round(v))));
}

// Rounds down and takes off one more row, which leaves room for markers within a frame period. The
// minimum of 2 gives frame_pair a row on both sides of its middle marker.
int rowsPerSweep(const DeviceSettings& settings, double packet_rate) {
  const double records_per_sweep =
      packet_rate * settings.recordsPerPacket() / settings.framesPerSecond();
  return std::max(2, static_cast<int>(records_per_sweep / (kColumns * kLines)) - 1);
}

std::vector<Record> renderSweep(const Scene& scene, const DeviceSettings& settings,
                                double packet_rate) {
  const RayModel model = settings.rayModel();
  const int rows = rowsPerSweep(settings, packet_rate);
  const double scale = model.verticalScale();
  double top = kElevationTop;
  double bottom = kElevationBottom;
  if (model.mirrorModel()) {
    // The mirror model adds its offset before doubling; aim so that the beams cover the same
    // elevations as the plain model.
    const double offset = model.constants().m_offset;
    top = kMirrorTop - offset;
    bottom = kMirrorBottom - offset;
  }
  const int slots = rows * kLines;
  const Vec3 origin{0, 0, 0};
  const int footprint_vertical =
      std::max(1, static_cast<int>(std::lround(kFootprintVertical / scale)));

  std::vector<Record> sweep;
  // The two extra places are for the middle marker of frame_pair and the closing marker.
  sweep.reserve(static_cast<size_t>(slots) * kColumns + 2);
  for (int row = 0; row < rows; ++row) {
    if (settings.frame_pair && row == rows / 2) {
      Record marker;
      marker.marker = true;
      sweep.push_back(marker);
    }
    for (int step = 0; step < kColumns; ++step) {
      // Boustrophedon: the mirror sweeps back and forth.
      const int column = (row % 2 == 0) ? step : kColumns - 1 - step;
      for (int line = 0; line < kLines; ++line) {
        const int slot = row * kLines + line;
        // The half slot centres the beams: the first lies half a slot inside top and the last half
        // a slot inside bottom.
        const double vertical = top - (top - bottom) * (slot + 0.5) / slots;
        Record r;
        r.angles.azimuth_raw = static_cast<int16_t>(kAzimuthStartRaw + column * kAzimuthStepRaw);
        r.angles.vertical_raw = static_cast<int16_t>(std::lround(vertical / scale));
        r.angles.line = static_cast<uint8_t>(line);
        // The ray follows the rounded raw angles, not the ideal ones, so decoding the record with
        // the same model puts the point back on the surface, apart from distance rounding.
        const Vec3 dir = model.direction(r.angles);
        const Hit hit = scene.cast(origin, dir);
        if (hit.valid) {
          const Shape& shape = scene.shapes()[hit.shape];
          r.distance1 = model.encodeDistance(hit.t);
          r.intensity1 = intensityOf(shape.reflectivity, hit.cos_incidence);
          // A zero distance here means the hit was out of encodable range, so no second return is
          // looked for.
          if (settings.double_echo && r.distance1 != 0) {
            bool split = false;
            const int da[4] = {kFootprintAzimuthRaw, -kFootprintAzimuthRaw, 0, 0};
            const int dv[4] = {0, 0, footprint_vertical, -footprint_vertical};
            for (int k = 0; k < 4 && !split; ++k) {
              RecordAngles sub = r.angles;
              sub.azimuth_raw = static_cast<int16_t>(sub.azimuth_raw + da[k]);
              sub.vertical_raw = static_cast<int16_t>(sub.vertical_raw + dv[k]);
              const Hit h = scene.cast(origin, model.direction(sub));
              split = !h.valid || h.t > hit.t + kSecondReturnSeparation;
            }
            // The near shape is excluded as well as skipped by distance; otherwise the back face
            // of the same box could pass as the second return.
            if (split) {
              // The rest of the beam continues past the near surface along the beam axis.
              const Hit far = scene.cast(origin, dir, hit.t + kSecondReturnSeparation, hit.shape);
              if (far.valid) {
                r.distance2 = model.encodeDistance(far.t);
                r.intensity2 = static_cast<uint8_t>(std::max(
                    1, intensityOf(scene.shapes()[far.shape].reflectivity, far.cos_incidence) / 2));
              }
            }
          }
        }
        sweep.push_back(r);
      }
    }
  }
  Record marker;
  marker.marker = true;
  sweep.push_back(marker);
  return sweep;
}

DataStream::DataStream(const Scene& scene, const DeviceSettings& settings,
                       const StreamOptions& options)
    : scene_(scene), current_(settings), pending_(settings), options_(options) {
  sweep_ = renderSweep(scene_, current_, options_.packet_rate);
}

// The comparison must come before the assignment, since afterwards both sides are equal.
void DataStream::startSweep() {
  const bool rerender = !sameSweepShape(current_, pending_);
  current_ = pending_;
  if (rerender) sweep_ = renderSweep(scene_, current_, options_.packet_rate);
  position_ = 0;
}

bool DataStream::next(Packet& packet, int64_t seconds, uint32_t nanoseconds) {
  packet.fill(0);
  // Fixed at entry, because startSweep may change current_ halfway through; the records and the
  // counter of this packet must share one layout.
  const bool double_echo = current_.double_echo;
  const int per_packet = current_.recordsPerPacket();
  int filled = 0;
  // Skipped records do not raise filled. The loop still ends, because a sweep holds at least its
  // closing marker, and markers are written without the validity checks.
  while (filled < per_packet) {
    if (position_ >= sweep_.size()) startSweep();
    Record r = sweep_[position_++];
    if (r.marker) {
      ++markers_;
    } else {
      ++records_;
      if (options_.invalid_fraction > 0 && r.distance1 != 0) {
        // The top 53 bits become a number in [0, 1). It depends on the running record number and
        // the seed, so a run can be repeated, while later passes over the same sweep lose
        // different records.
        const double u =
            static_cast<double>(mix(records_ ^ (uint64_t(options_.seed) << 40)) >> 11) * 0x1.0p-53;
        if (u < options_.invalid_fraction) {
          r.distance1 = 0;
          r.intensity1 = 0;
          r.distance2 = 0;
          r.intensity2 = 0;
        }
      }
      // A device told not to send invalid data leaves out records without a return.
      if (r.distance1 == 0 && !current_.send_invalid) continue;
    }
    writeRecord(packet, filled++, double_echo, r);
  }
  writeCounter(packet, double_echo, packets_);
  writeDeviceTime(packet, seconds, nanoseconds, current_.seconds_time);
  writeModeBytes(packet, current_);
  ++packets_;
  // A false result tells the caller to drop the packet. It has already used up its counter value,
  // so the receiver sees a gap: with drop_every 10, that happens when the count reaches 10, 20 and
  // so on.
  return !(options_.drop_every > 0 && packets_ % options_.drop_every == 0);
}

}  // namespace sim
}  // namespace tervane_driver
