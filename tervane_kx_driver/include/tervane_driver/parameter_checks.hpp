// Checks of the launch values that reach sockets, capture filters and the replay's pacing.
// ROS-free, so that tests can call them directly.
#ifndef TERVANE_DRIVER__PARAMETER_CHECKS_HPP_
#define TERVANE_DRIVER__PARAMETER_CHECKS_HPP_

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tervane_driver/ipv4_address.hpp"

namespace tervane_driver {
namespace parameter_checks {

// Empty (accept every sender) or an address ipv4::parse reads. Anything else would go
// unchecked into the capture filter expression.
inline bool isValidDeviceIp(const std::string& text) {
  return text.empty() || ipv4::parse(text).has_value();
}

// The form every user of the address is given: empty stays empty, an address loses its leading
// zeros (inet_pton refuses them, and the capture filter must name the same host). A text that
// is not an address is passed on as it is, for its user to refuse.
inline std::string canonicalDeviceIp(const std::string& text) {
  const std::optional<ipv4::Octets> octets = ipv4::parse(text);
  return octets ? ipv4::canonical(*octets) : text;
}

// The value as given at launch, before it is narrowed to a member.
inline bool isValidPort(int64_t value) { return value >= 0 && value <= 65535; }

// The angles are held as 32-bit members.
inline bool isValidAngle(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

// The replay sleeps 1 / rate seconds before each data packet. The device-information replay
// runs at one packet a second, and a live device that sends nothing for two seconds is reported
// as silent; a slower data replay would only look like a hung driver (and a rate near zero has a
// period that no clock can hold).
constexpr double kMinPacketRate = 1.0;

inline bool isValidPacketRate(double value) {
  return std::isfinite(value) && value >= kMinPacketRate;
}

// The QoS reliability of a publisher, as the launch value names it.
inline constexpr const char* kReliable = "reliable";
inline constexpr const char* kBestEffort = "best_effort";

inline bool isValidReliability(const std::string& text) {
  return text == kReliable || text == kBestEffort;
}

// A publisher's history depth: at least one message, and a bound on what a reliable publisher
// keeps for a slow subscriber (a thousand clouds are gigabytes).
inline constexpr int64_t kMaxDepth = 1000;

inline bool isValidDepth(int64_t value) { return value >= 1 && value <= kMaxDepth; }

}  // namespace parameter_checks
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PARAMETER_CHECKS_HPP_
