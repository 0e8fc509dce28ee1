// The simulated device's scan: which records a sweep holds (the scan pattern rendered against
// the scene) and how they are cut into data packets with counter and time stamp.
#ifndef TERVANE_DRIVER__SIM__DATA_STREAM_HPP_
#define TERVANE_DRIVER__SIM__DATA_STREAM_HPP_

#include <cstdint>
#include <vector>

#include "tervane_driver/sim/packets.hpp"
#include "tervane_driver/sim/scene.hpp"

namespace tervane_driver {
namespace sim {

struct StreamOptions {
  uint32_t seed = 1;              // drives the random dropouts
  double invalid_fraction = 0.0;  // share of returns lost at random (weak echoes)
  uint32_t drop_every = 0;        // every n-th data packet is lost on the way (0: none)
  double packet_rate = 11111.0;   // data packets per second
};

// Horizontal sweep: 601 columns from -60 to +60 degrees, four lines fire at every column.
constexpr int kColumns = 601;
constexpr int kLines = 4;
constexpr int kAzimuthStepRaw = 20;  // 0.2 degrees
constexpr int kAzimuthStartRaw = -6000;
// Elevations the pattern covers, degrees.
constexpr double kElevationTop = 12.0;
constexpr double kElevationBottom = -12.0;
// Mirror half-angle range in the driver's mirror model; it doubles into about +-12 degrees.
constexpr double kMirrorTop = 7.0;
constexpr double kMirrorBottom = -7.0;
// A second return is reported only this far behind the first.
constexpr double kSecondReturnSeparation = 1.0;

// Number of scan rows of one sweep for the given settings: as many as the packet rate allows at
// the frame rate.
int rowsPerSweep(const DeviceSettings& settings, double packet_rate);

// Renders one sweep: every record of the pattern in firing order, frame markers included.
// Records without a return have distance 0.
std::vector<Record> renderSweep(const Scene& scene, const DeviceSettings& settings,
                                double packet_rate);

// Intensity reported for a surface hit.
uint8_t intensityOf(double reflectivity, double cos_incidence);

class DataStream {
 public:
  DataStream(const Scene& scene, const DeviceSettings& settings, const StreamOptions& options);

  // New settings apply from the next sweep on, as on the device.
  void setSettings(const DeviceSettings& settings) { pending_ = settings; }
  const DeviceSettings& settings() const { return current_; }

  // Builds the next data packet stamped with the given device time.  Returns false when this
  // packet is one that gets lost (its counter value is used up all the same).
  bool next(Packet& packet, int64_t seconds, uint32_t nanoseconds);

  uint64_t packetsMade() const { return packets_; }
  uint64_t markersSent() const { return markers_; }
  size_t sweepRecords() const { return sweep_.size(); }

 private:
  void startSweep();

  const Scene& scene_;
  DeviceSettings current_;
  DeviceSettings pending_;
  StreamOptions options_;
  std::vector<Record> sweep_;
  size_t position_ = 0;
  uint64_t packets_ = 0;
  uint64_t records_ = 0;
  uint64_t markers_ = 0;
};

}  // namespace sim
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SIM__DATA_STREAM_HPP_
