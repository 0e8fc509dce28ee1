// The driver's health as /diagnostics reports it, without any ROS dependency: the counters the
// driver's threads keep, one reading of them a period, and the status worked out from two
// readings in a row (levels, message, key/value pairs). The node only takes the readings and
// copies the status into a diagnostic_msgs message; tests call this unit directly.
#ifndef TERVANE_DRIVER__DIAGNOSTICS_HPP_
#define TERVANE_DRIVER__DIAGNOSTICS_HPP_

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tervane_driver/device_info.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {
namespace diagnostics {

// The values of diagnostic_msgs/msg/DiagnosticStatus's level.
enum class Level : uint8_t { kOk = 0, kWarn = 1, kError = 2 };

// Thresholds, each over one period (kPeriodSeconds):
// - no data packet at all: ERROR;
// - fewer data packets than kLowPacketRateShare of the expected rate: WARN (a replay with
//   read_fast has no expected rate);
// - packets lost (the packet counter's gaps, or the kernel's drops on the data socket): WARN,
//   ERROR from kLossErrorShare of the packets due (received plus lost);
// - data packets but no cloud published: ERROR;
// - a fault bit set in the latest device information: ERROR;
// - no device information yet, or none for kDeviceInfoSilenceSeconds: WARN.
inline constexpr double kPeriodSeconds = 1.0;
inline constexpr double kLowPacketRateShare = 0.9;
inline constexpr double kLossErrorShare = 0.01;
inline constexpr double kDeviceInfoSilenceSeconds = 3.0;

// What the driver's threads count, read by the diagnostics thread.
struct Counters {
  std::atomic<uint64_t> data_packets{0};  // acquisition: every data packet received (bump)
  std::atomic<int64_t> lost_packets{0};   // acquisition: the packet counter's running loss
  std::atomic<uint64_t> clouds{0};        // publication: clouds published
  // Device information: packets accepted, each counted once stored where difopSnapshot reads.
  std::atomic<uint64_t> device_info_packets{0};
  std::atomic<int32_t> echo_code{-1};  // acquisition: the code decoded; -1 none yet
};

// A counter that one thread alone writes: no read-modify-write instruction on the data path.
inline void bump(std::atomic<uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// What stays the same while the driver runs.
struct Settings {
  std::string name;         // the status's name
  std::string hardware_id;  // the status's hardware id
  double expected_packet_rate = 11111.0;
  bool paced = true;          // false: a replay with read_fast, whose rate is not checked
  bool loss_counted = false;  // packet_loss: the packet counter is followed
  bool time_synchronization = false;
  bool replay = false;  // a capture, not a socket: no kernel drops
};

// One reading, taken once a period.
struct Sample {
  double seconds = 0.0;  // steady clock
  uint64_t data_packets = 0;
  int64_t lost_packets = 0;
  int64_t kernel_drops = -1;  // the data socket's drop count; -1 when there is none to read
  uint64_t clouds = 0;
  uint64_t device_info_packets = 0;
  int32_t echo_code = -1;
  bool frame_pair_mode = false;
  // Of the latest device-information packet, when device_info_packets > 0.
  std::array<uint8_t, 4> fault_code{};
  uint8_t time_source = 0;
  std::array<uint8_t, 4> device_address{};
};

// The fields of the latest device-information packet that a sample carries.
inline void readDeviceInfo(const uint8_t* packet, Sample& sample) {
  std::copy(packet + protocol::kFaultCodeOffset, packet + protocol::kFaultCodeOffset + 4,
            sample.fault_code.begin());
  sample.time_source = packet[protocol::kTimeSourceOffset];
  std::copy(packet + protocol::kDeviceIpOffset, packet + protocol::kDeviceIpOffset + 4,
            sample.device_address.begin());
}

struct KeyValue {
  std::string key;
  std::string value;
};

struct Status {
  Level level = Level::kOk;
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<KeyValue> values;
};

inline std::string addressText(const std::array<uint8_t, 4>& address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

// The fault bits that are set, each named by its byte in the device-information packet and its
// bit (0 the least significant): "byte 887 bit 0, byte 888 bit 7"; "none" when no bit is set.
inline std::string faultWords(const std::array<uint8_t, 4>& fault_code) {
  std::string words;
  for (std::size_t i = 0; i < fault_code.size(); ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((fault_code[i] >> bit) & 1) {
        if (!words.empty()) {
          words += ", ";
        }
        words += "byte " + std::to_string(protocol::kFaultCodeOffset + i) + " bit " +
                 std::to_string(bit);
      }
    }
  }
  return words.empty() ? "none" : words;
}

// The device's time source by its code in the device-information packet.
inline std::string timeSourceName(uint8_t code) {
  switch (code) {
    case 0:
      return "GPS";
    case 1:
      return "PTP over layer 2";
    case 2:
      return "NTP";
    case 3:
      return "PTP over UDP/IPv4";
    default:
      return "unknown (code " + std::to_string(code) + ")";
  }
}

// The status's name: the node's fully qualified name without its leading slash, so that two
// drivers in two namespaces report apart.
inline std::string statusName(const std::string& fully_qualified_node_name) {
  const std::string node = !fully_qualified_node_name.empty() && fully_qualified_node_name[0] == '/'
                               ? fully_qualified_node_name.substr(1)
                               : fully_qualified_node_name;
  return node + ": KX3300";
}

// The sensor by its address: the device_ip it was started with (canonical form), or, for a
// driver that accepts any sender, what "any sender" stands for.
inline std::string hardwareId(const std::string& canonical_device_ip) {
  return "KX3300 " +
         (canonical_device_ip.empty() ? std::string("any sender") : canonical_device_ip);
}

// Works out the status of each period from two readings in a row.
class Monitor {
 public:
  // `start` is the reading at the moment the counters began (all zero, its time).
  Monitor(Settings settings, const Sample& start)
      : settings_(std::move(settings)),
        previous_(start),
        last_device_info_seconds_(start.seconds) {}

  Status update(const Sample& sample) {
    const double period = std::max(sample.seconds - previous_.seconds, 1e-9);
    const uint64_t packets = sample.data_packets - previous_.data_packets;
    const uint64_t clouds = sample.clouds - previous_.clouds;
    const int64_t counted_loss =
        settings_.loss_counted ? std::max<int64_t>(sample.lost_packets - previous_.lost_packets, 0)
                               : 0;
    const int64_t dropped = kernelDropsBetween(previous_.kernel_drops, sample.kernel_drops);
    // The packet counter sees the kernel's drops too, as gaps; the larger of the two is the loss.
    const int64_t lost = std::max(counted_loss, dropped);
    if (sample.device_info_packets != previous_.device_info_packets) {
      last_device_info_seconds_ = sample.seconds;
    }
    const bool device_info_known = sample.device_info_packets > 0;
    const double packet_rate = static_cast<double>(packets) / period;

    Status status;
    status.name = settings_.name;
    status.hardware_id = settings_.hardware_id;
    std::vector<std::string> problems;
    auto raise = [&status, &problems](Level level, std::string text) {
      status.level = std::max(status.level, level);
      problems.push_back(std::move(text));
    };

    if (packets == 0) {
      raise(Level::kError, "no data packets");
    } else if (settings_.paced &&
               packet_rate < kLowPacketRateShare * settings_.expected_packet_rate) {
      raise(Level::kWarn, "data packet rate low: " + fixed(packet_rate, 0) + " of " +
                              fixed(settings_.expected_packet_rate, 0) + " per second");
    }
    if (lost > 0) {
      const double share = static_cast<double>(lost) / static_cast<double>(packets + lost);
      raise(share >= kLossErrorShare ? Level::kError : Level::kWarn,
            std::to_string(lost) + " data packets lost (" + fixed(share * 100.0, 2) + " %)");
    }
    if (packets > 0 && clouds == 0) {
      raise(Level::kError, "data packets but no clouds");
    }
    if (!device_info_known) {
      raise(Level::kWarn, "no device information yet");
    } else {
      if (sample.fault_code != std::array<uint8_t, 4>{}) {
        raise(Level::kError, "device reports a fault: " + faultWords(sample.fault_code));
      }
      const double silence = sample.seconds - last_device_info_seconds_;
      if (silence >= kDeviceInfoSilenceSeconds) {
        raise(Level::kWarn, "no device information for " + fixed(silence, 0) + " s");
      }
    }

    if (problems.empty()) {
      status.message = fixed(packet_rate, 0) + " data packets/s, " +
                       fixed(static_cast<double>(clouds) / period, 1) + " clouds/s";
    } else {
      for (const std::string& problem : problems) {
        status.message += (status.message.empty() ? "" : "; ") + problem;
      }
    }

    auto add = [&status](const char* key, std::string value) {
      status.values.push_back({key, std::move(value)});
    };
    const std::string not_received = "not received";
    add("data packets per second", fixed(packet_rate, 1));
    add("expected data packets per second",
        settings_.paced ? fixed(settings_.expected_packet_rate, 1) : "not paced (read_fast)");
    add("data packets received", std::to_string(sample.data_packets));
    add("lost packets (packet counter)", settings_.loss_counted
                                             ? std::to_string(sample.lost_packets)
                                             : "not counted (packet_loss is false)");
    add("kernel drops (SO_RXQ_OVFL)", kernelDropsText(sample.kernel_drops));
    add("lost packets in the period", std::to_string(lost));
    add("clouds per second", fixed(static_cast<double>(clouds) / period, 1));
    add("clouds published", std::to_string(sample.clouds));
    add("fault code", device_info_known ? faultBits(sample.fault_code) : not_received);
    add("fault", device_info_known ? faultWords(sample.fault_code) : not_received);
    add("time stamps", settings_.time_synchronization ? "device time" : "host clock");
    add("device time source",
        device_info_known ? timeSourceName(sample.time_source) : not_received);
    add("echo mode", echoModeText(sample.echo_code));
    add("angle distortion correction", correctionText(sample.echo_code));
    add("frame-pair mode", sample.frame_pair_mode ? "on" : "off");
    add("device information packets", std::to_string(sample.device_info_packets));
    add("device address (device information)",
        device_info_known ? addressText(sample.device_address) : not_received);

    previous_ = sample;
    return status;
  }

 private:
  static std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
  }

  std::string kernelDropsText(int64_t drops) const {
    if (settings_.replay) {
      return "none (capture replay)";
    }
    return drops < 0 ? "not available" : std::to_string(drops);
  }

  static std::string echoModeText(int32_t code) {
    if (code < 0) {
      return "not known yet";
    }
    return device_info::echoMode(static_cast<uint8_t>(code)) == device_info::kDoubleEcho
               ? "double echo"
               : "single echo";
  }

  static std::string correctionText(int32_t code) {
    if (code < 0) {
      return "not known yet";
    }
    return device_info::deviceCorrectsDistortion(static_cast<uint8_t>(code)) ? "by the device"
                                                                             : "by the driver";
  }

  // As on tervane_fault_code.
  static std::string faultBits(const std::array<uint8_t, 4>& fault_code) {
    std::array<uint8_t, protocol::kFaultCodeOffset + 4> packet{};
    std::copy(fault_code.begin(), fault_code.end(), packet.begin() + protocol::kFaultCodeOffset);
    return device_info::faultCodeText(packet.data());
  }

  // The kernel's count is 32 bits wide and may wrap.
  static int64_t kernelDropsBetween(int64_t before, int64_t after) {
    if (after < 0) {
      return 0;
    }
    const int64_t base = before < 0 ? 0 : before;
    return after >= base ? after - base : after + (INT64_C(1) << 32) - base;
  }

  Settings settings_;
  Sample previous_;
  double last_device_info_seconds_;
};

}  // namespace diagnostics
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__DIAGNOSTICS_HPP_
