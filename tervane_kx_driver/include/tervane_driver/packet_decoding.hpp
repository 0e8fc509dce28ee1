// Reading data packets: field readers, the device time stamp, the packet
// counter arithmetic and the walk over the measurement records. Nothing here
// knows about ROS; the node's decoders are thin wrappers around decodeRecords.
#ifndef TERVANE_DRIVER__PACKET_DECODING_HPP_
#define TERVANE_DRIVER__PACKET_DECODING_HPP_

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "tervane_driver/firing.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {

using protocol::readBigEndian;

// ---- Time stamp (bytes 1194 to 1203) --------------------------------------

using protocol::kNanosecondsOffset;
using protocol::kSecondsForm;
using protocol::kTimeFormOffset;

// Seconds and nanoseconds since 1970-01-01 UTC as one count of nanoseconds.
// A time past what the count holds (2262-04-11) is given as the latest time it
// holds, so that no field value can wrap it round to some other date.
inline int64_t nanosecondsSinceEpoch(uint64_t seconds, uint64_t nanoseconds) {
  constexpr uint64_t kLatest = static_cast<uint64_t>(INT64_MAX);
  if (nanoseconds > kLatest || seconds > (kLatest - nanoseconds) / 1000000000ULL) {
    return INT64_MAX;
  }
  return static_cast<int64_t>(seconds * 1000000000ULL + nanoseconds);
}

// Device time of a data packet in nanoseconds since 1970-01-01 UTC. The
// calendar form is counted in 64-bit seconds, so dates from 2038 on are
// stamped correctly.
inline int64_t deviceTimeNanoseconds(const uint8_t* data) {
  const uint64_t nanoseconds = readBigEndian(data + kNanosecondsOffset, 4);
  if (data[kTimeFormOffset] == kSecondsForm) {
    return nanosecondsSinceEpoch(readBigEndian(data + kTimeFormOffset + 1, 5), nanoseconds);
  }
  std::tm utc{};
  const uint8_t* calendar = data + kTimeFormOffset;
  utc.tm_year = 2000 + calendar[0] - 1900;
  utc.tm_mon = calendar[1] - 1;
  utc.tm_mday = calendar[2];
  utc.tm_hour = calendar[3];
  utc.tm_min = calendar[4];
  utc.tm_sec = calendar[5];
  // The earliest date the fields can give is in 1999.
  const int64_t seconds = static_cast<int64_t>(timegm(&utc));
  return nanosecondsSinceEpoch(static_cast<uint64_t>(std::max<int64_t>(seconds, 0)), nanoseconds);
}

// ---- Packet counter --------------------------------------------------------

// Both counter widths wrap at 16 bits as far as the check is concerned.
inline constexpr int64_t kCounterWrap = 65536;

inline int64_t counterStep(int64_t current, int64_t last) {
  int64_t step = current - last;
  if (step < 0) {
    step += kCounterWrap;
  }
  return step;
}

// Packets missing between the previous counter and this one; -1 as the
// previous counter means no packet has been seen yet.
inline int64_t lostPackets(int64_t last, int64_t current) {
  const int64_t step = counterStep(current, last);
  return (last != -1 && step > 1) ? step - 1 : 0;
}

// The running total of lost packets after `lost` more. It stops at the largest
// count: wild 48-bit counters can add 2^48 a packet, which would otherwise
// overflow the total within seconds.
inline int64_t addLostPackets(int64_t total, int64_t lost) {
  return lost > INT64_MAX - total ? INT64_MAX : total + lost;
}

// ---- Records -------------------------------------------------------------

using protocol::isFrameMarker;

// Degrees, from a signed 16-bit count of 0.01 degree.
inline double decodeAzimuth(const uint8_t* record) {
  const int16_t raw = static_cast<int16_t>(static_cast<uint16_t>((record[0] << 8) | record[1]));
  return raw * 0.01;
}

inline int32_t decodeLine(const uint8_t* record) { return record[2] >> 6; }

// The low 14 bits of bytes 2-3 are a two's-complement count of `scale` degrees
// (bit 13 is the sign).
inline double decodeVerticalAngle(const uint8_t* record, double scale) {
  const int32_t bits = ((record[2] & 0x3F) << 8) | record[3];
  const int32_t raw = bits - ((bits & 0x2000) << 1);
  return raw * scale;
}

// The product is formed in single precision, as the device's scale is a float.
inline double decodeDistance(const uint8_t* field, float distance_acc) {
  const uint32_t raw = (uint32_t{field[0]} << 16) | (uint32_t{field[1]} << 8) | field[2];
  const float metres = static_cast<float>(raw) * distance_acc;
  return static_cast<double>(metres);
}

// The same for a distance followed by its intensity byte: one 4-byte
// big-endian read, which compilers turn into a single load and byte swap.
inline double decodeDistanceBeforeIntensity(const uint8_t* field, float distance_acc) {
  const uint32_t word = (uint32_t{field[0]} << 24) | (uint32_t{field[1]} << 16) |
                        (uint32_t{field[2]} << 8) | field[3];
  const float metres = static_cast<float>(word >> 8) * distance_acc;
  return static_cast<double>(metres);
}

// ---- Packet layouts --------------------------------------------------------

struct SingleEcho {
  static constexpr int kRecordCount = protocol::kSingleEchoRecordCount;
  static constexpr int kRecordSize = protocol::kSingleEchoRecordSize;
  static constexpr int kCounterOffset = protocol::kSingleEchoCounterOffset;
  static constexpr int kCounterWidth = protocol::kSingleEchoCounterWidth;
  static constexpr double kTimeStepFactor = 0.006711409;
  static constexpr bool kSecondReturn = false;
};

struct DoubleEcho {
  static constexpr int kRecordCount = protocol::kDoubleEchoRecordCount;
  static constexpr int kRecordSize = protocol::kDoubleEchoRecordSize;
  static constexpr int kCounterOffset = protocol::kDoubleEchoCounterOffset;
  static constexpr int kCounterWidth = protocol::kDoubleEchoCounterWidth;
  static constexpr double kTimeStepFactor = 0.01010101;
  static constexpr bool kSecondReturn = true;
};

// What a packet's returns are filtered and scaled with; all bounds inclusive.
struct DecodeSettings {
  double min_range = 0.0;
  double max_range = 0.0;
  int32_t scan_start_angle = 0;
  int32_t scan_end_angle = 0;
  float distance_acc = 0.001f;
  double vertical_angle_scale = 0.01;
};

// One record of decodeRecords, the n-th of its packet: a marker sets `frame_start_time` and
// runs `on_marker()`, an accepted return goes to `on_firing(const Firing&)`. `delta` is the
// packet's time step per record, `scan_start` and `scan_end` the angle limits as doubles.
template <typename Echo, typename OnFiring, typename OnMarker>
inline void decodeRecord(const uint8_t* data, int n, const DecodeSettings& settings,
                         double scan_start, double scan_end, double last_time, double delta,
                         double& frame_start_time, OnFiring&& on_firing, OnMarker&& on_marker) {
  const uint8_t* record = data + n * Echo::kRecordSize;
  if (isFrameMarker(record)) {
    frame_start_time = std::max(last_time + n * delta, 0.0);
    on_marker();
    return;
  }
  const double distance = decodeDistanceBeforeIntensity(record + 4, settings.distance_acc);
  if (settings.min_range > distance || distance > settings.max_range) {
    return;
  }
  const double azimuth = decodeAzimuth(record);
  if (azimuth < scan_start || azimuth > scan_end) {
    return;
  }
  Firing firing;
  firing.vertical_angle = decodeVerticalAngle(record, settings.vertical_angle_scale);
  firing.azimuth = azimuth;
  firing.distance = distance;
  firing.intensity = record[7];
  firing.time = last_time + (n + 1) * delta - frame_start_time;
  firing.ring = decodeLine(record);
  on_firing(static_cast<const Firing&>(firing));
  if constexpr (Echo::kSecondReturn) {
    // Considered only when the first return of the record was accepted.
    const double second = decodeDistanceBeforeIntensity(record + 8, settings.distance_acc);
    if (settings.min_range <= second && second <= settings.max_range) {
      firing.distance = second;
      firing.intensity = record[11];
      on_firing(static_cast<const Firing&>(firing));
    }
  }
}

// Walks the records of one packet. `last_time` and `time` are the times of the
// previous and of this packet; `frame_start_time` is updated at every frame
// marker, before `on_marker()` runs, so the records after a marker are timed
// from it. Each accepted return is passed to `on_firing(const Firing&)`.
template <typename Echo, typename OnFiring, typename OnMarker>
inline void decodeRecords(const uint8_t* data, const DecodeSettings& settings, double last_time,
                          double time, double& frame_start_time, OnFiring&& on_firing,
                          OnMarker&& on_marker) {
  const double delta = (time - last_time) * Echo::kTimeStepFactor;
  // The limits are whole degrees; compared as doubles, as the angles are.
  const double scan_start = settings.scan_start_angle;
  const double scan_end = settings.scan_end_angle;
  for (int n = 0; n < Echo::kRecordCount; ++n) {
    decodeRecord<Echo>(data, n, settings, scan_start, scan_end, last_time, delta, frame_start_time,
                       on_firing, on_marker);
  }
}

}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PACKET_DECODING_HPP_
