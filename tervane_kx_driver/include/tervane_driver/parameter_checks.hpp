// Checks of the launch values that reach sockets and capture filters.
// ROS-free, so that tests can call them directly.
#ifndef TERVANE_DRIVER__PARAMETER_CHECKS_HPP_
#define TERVANE_DRIVER__PARAMETER_CHECKS_HPP_

#include <cstdint>
#include <string>

namespace tervane_driver {
namespace parameter_checks {

// Empty (accept every sender) or four decimal octets 0 to 255 separated by
// dots. Leading zeros are refused because the C address parsers would read
// "010" as octal 8, and anything else would go unchecked into the capture
// filter expression.
inline bool isValidDeviceIp(const std::string& text) {
  if (text.empty()) {
    return true;
  }
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      return false;
    }
    ++octets;
    if (i == text.size()) {
      return octets == 4;
    }
    if (text[i] != '.' || octets == 4) {
      return false;
    }
    ++i;
  }
}

// The value as given at launch, before it is narrowed to a member.
inline bool isValidPort(int64_t value) { return value >= 0 && value <= 65535; }

}  // namespace parameter_checks
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PARAMETER_CHECKS_HPP_
