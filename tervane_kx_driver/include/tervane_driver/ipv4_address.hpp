// The one reading of IPv4 address text shared by the launch parameters and the services.
// ROS-free, so that tests can call it directly.
#ifndef TERVANE_DRIVER__IPV4_ADDRESS_HPP_
#define TERVANE_DRIVER__IPV4_ADDRESS_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tervane_driver {
namespace ipv4 {

using Octets = std::array<std::uint8_t, 4>;

// Four numbers of one to three decimal digits, each 0 to 255, joined by dots, nothing before or
// after. Every part is read as decimal, leading zeros included ("010" is 10): that is how the
// device and the services read an address, where the C library's parsers would take "010" for
// octal 8 (inet_aton) or refuse it (inet_pton).
inline std::optional<Octets> parse(const std::string& text) {
  Octets octets{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < octets.size(); ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    octets[part] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return octets;
}

// The four numbers in decimal without leading zeros: what libpcap's filter language, inet_pton
// and a reader of the address all take for the same address.
inline std::string canonical(const Octets& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

}  // namespace ipv4
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__IPV4_ADDRESS_HPP_
