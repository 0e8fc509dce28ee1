// The configuration command packet and the checks behind the nine configuration services.
//
// A command is never built from scratch: it is the last device-information packet with the
// command header written over its first eight bytes and one setting changed, so every other
// setting goes back to the device exactly as the device reported it. Everything here works on
// a caller's buffer and has no ROS dependency, so tests can call it directly.
#ifndef TERVANE_DRIVER__CONFIG_COMMAND_HPP_
#define TERVANE_DRIVER__CONFIG_COMMAND_HPP_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "tervane_driver/ipv4_address.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {
namespace config {

using protocol::kCommandPort;
using protocol::kPacketSize;

using CommandPacket = protocol::Packet;

using protocol::kCommandHeader;

// Field offsets, the same in the device-information packet and in the command.
using protocol::kAngleCorrectionOffset;
using protocol::kDataPortOffset;
using protocol::kDestinationIpOffset;
using protocol::kDeviceIpOffset;
using protocol::kDevPortOffset;
using protocol::kFrameRateOffset;
using protocol::kInvalidDataOffset;
using protocol::kNtpIpOffset;
using protocol::kStandbyModeOffset;
using protocol::kTimeSourceOffset;

// Console texts of the services.
constexpr const char* kNotReadyText = "Can not get dev packet! Set failed!";
// Which services end it with a full stop is part of their output, so both forms exist.
constexpr const char* kParameterErrorText = "Parameter error, please check the input parameters";
constexpr const char* kParameterErrorStopText =
    "Parameter error, please check the input parameters.";
constexpr const char* kSeparatorText =
    "------------------------------------------------------------";
constexpr const char* kLaunchFileAdviceText =
    "Please modify the corresponding parameters in the launch file";
constexpr const char* kLocalAddressAdviceText = "Please modify the local IP address";
constexpr const char* kTimeServiceStartText = "Start to modify lidar time service mode";
constexpr const char* kRestartAdviceText = "Please restart the ROS2 driver.";

using protocol::writeCommandHeader;

// The device-information loop also takes packets starting 0x00; a command may only be built
// from one that starts 0xA5.
inline bool hasDeviceHeader(const std::uint8_t* packet) {
  return protocol::hasExactDeviceInfoHeader(packet);
}

// The address text the services take: exactly what ipv4::parse reads.
inline bool isIpv4Text(const std::string& text) { return ipv4::parse(text).has_value(); }

// Only for a text that isIpv4Text accepted.
inline std::array<std::uint8_t, 4> splitIpv4(const std::string& text) {
  return ipv4::parse(text).value_or(ipv4::Octets{});
}

// The four address bytes at `offset` in decimal without leading zeros, joined by dots.
inline std::string addressText(const std::uint8_t* packet, std::size_t offset) {
  return ipv4::canonical(
      {packet[offset], packet[offset + 1], packet[offset + 2], packet[offset + 3]});
}

inline void writeAddress(std::uint8_t* packet, std::size_t offset,
                         const std::array<std::uint8_t, 4>& address) {
  for (std::size_t i = 0; i < address.size(); ++i) packet[offset + i] = address[i];
}

inline std::uint16_t readPort(const std::uint8_t* packet, std::size_t offset) {
  return protocol::readU16(packet + offset);
}

inline void writePort(std::uint8_t* packet, std::size_t offset, std::uint16_t port) {
  protocol::writeU16(packet + offset, port);
}

// The data and device-information ports must differ and stay above the well-known range.
inline bool isAcceptedPort(std::int32_t port, std::uint16_t other_port) {
  return port != other_port && port >= 1025 && port <= 65535;
}

// `text` has passed isIpv4Text. `other_text` is the other end's current address as
// addressText forms it: the device and the host may not be given the same address, and the
// comparison is by text.
inline bool isAcceptedAddress(const std::string& text, const std::string& other_text) {
  const std::uint8_t first = splitIpv4(text)[0];
  return first != 0 && first != 127 && first < 240 && text != other_text;
}

// Writes `port` at `offset` when the port at `other_offset` of the same packet allows it.
inline bool writePortField(std::uint8_t* command, std::size_t offset, std::size_t other_offset,
                           std::int32_t port) {
  if (!isAcceptedPort(port, readPort(command, other_offset))) return false;
  writePort(command, offset, static_cast<std::uint16_t>(port));
  return true;
}

// Writes the address `text` (already matched by isIpv4Text) at `offset` unless the checks
// against the address at `other_offset` of the same packet refuse it.
inline bool writeAddressField(std::uint8_t* command, std::size_t offset, std::size_t other_offset,
                              const std::string& text) {
  if (!isAcceptedAddress(text, addressText(command, other_offset))) return false;
  writeAddress(command, offset, splitIpv4(text));
  return true;
}

inline std::string toLowerText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Time-source code for a lower-case mode text.
inline std::optional<std::uint8_t> timeSourceCode(const std::string& lower_mode) {
  if (lower_mode == "gps") return 0;
  if (lower_mode == "ptp_l2") return 1;
  if (lower_mode == "ntp") return 2;
  if (lower_mode == "ptp_udpv4") return 3;
  return std::nullopt;
}

enum class TimeServiceResult { kAccepted, kUnknownMode, kBadNtpAddress };

// Writes the time source, and for "ntp" the server address, into `command`.
inline TimeServiceResult writeTimeService(std::uint8_t* command, const std::string& lower_mode,
                                          const std::string& ntp_ip) {
  const std::optional<std::uint8_t> code = timeSourceCode(lower_mode);
  if (!code) return TimeServiceResult::kUnknownMode;
  command[kTimeSourceOffset] = *code;
  if (lower_mode == "ntp") {
    if (!isIpv4Text(ntp_ip)) return TimeServiceResult::kBadNtpAddress;
    writeAddress(command, kNtpIpOffset, splitIpv4(ntp_ip));
  }
  return TimeServiceResult::kAccepted;
}

// One accepted value of an operating-mode service: the byte the device takes and the words
// the success line ends with.
struct ModeChoice {
  std::uint8_t code;
  const char* text;
};

inline std::optional<ModeChoice> frameRateChoice(std::int32_t frame_rate) {
  switch (frame_rate) {
    case 0:
      return ModeChoice{0, "Standard frame rate"};
    case 50:
      return ModeChoice{1, "50 percent frame rate"};
    case 25:
      return ModeChoice{2, "25 percent frame rate"};
    default:
      return std::nullopt;
  }
}

inline std::optional<ModeChoice> invalidDataChoice(std::int32_t invalid_data) {
  switch (invalid_data) {
    case 0:
      return ModeChoice{0x00, "send invalid data."};
    case 1:
      return ModeChoice{0xAA, "do not send invalid data."};
    default:
      return std::nullopt;
  }
}

inline std::optional<ModeChoice> standbyModeChoice(std::int32_t standby_mode) {
  switch (standby_mode) {
    case 0:
      return ModeChoice{0, "is in normal mode."};
    case 1:
      return ModeChoice{1, "is in standby mode."};
    default:
      return std::nullopt;
  }
}

inline std::optional<ModeChoice> angleCorrectionChoice(std::int32_t angle_distortion_correction) {
  switch (angle_distortion_correction) {
    case 0:
      return ModeChoice{0, "angle distortion correction off."};
    case 1:
      return ModeChoice{1, "angle distortion correction on."};
    default:
      return std::nullopt;
  }
}

// Sends `size` bytes as one datagram to `device_ip` port 2368 from a fresh unbound socket that
// lives for this send only. A command the device never got must not be reported as set, so
// every step is checked; on failure `error` says what failed.
inline bool sendCommandDatagram(const std::string& device_ip, const std::uint8_t* data,
                                std::size_t size, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "Can not open a socket for the lidar command: " + std::system_category().message(errno);
    return false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(kCommandPort);
  bool sent = false;
  // Read as the launch parameter was checked: "192.168.001.200" is 192.168.1.200, which
  // inet_pton would refuse.
  const std::optional<ipv4::Octets> address = ipv4::parse(device_ip);
  if (!address) {
    error = "Can not send the lidar command: invalid lidar address \"" + device_ip + "\"";
  } else {
    std::memcpy(&destination.sin_addr, address->data(), address->size());
    const ssize_t n = ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&destination),
                               sizeof(destination));
    if (n < 0) {
      error = "Can not send the lidar command to " + device_ip + ": " +
              std::system_category().message(errno);
    } else if (static_cast<std::size_t>(n) != size) {
      error = "Can not send the lidar command to " + device_ip + ": only " + std::to_string(n) +
              " of " + std::to_string(size) + " bytes sent";
    } else {
      sent = true;
    }
  }
  ::close(fd);
  return sent;
}

}  // namespace config
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__CONFIG_COMMAND_HPP_
