// The KX3300's packets as they are on the wire: sizes, headers, field offsets and the readers
// of its big-endian fields. Every part that reads or writes a packet (the decoder, the
// device-information handling, the configuration commands, the receivers, the replay and the
// simulator) takes these from here, so a layout fact has one home. ROS-free.
#ifndef TERVANE_DRIVER__PROTOCOL_HPP_
#define TERVANE_DRIVER__PROTOCOL_HPP_

#include <array>
#include <cstddef>
#include <cstdint>

namespace tervane_driver {
namespace protocol {

// Data packets, device-information packets and commands all have this size; a datagram of
// another size is none of them.
inline constexpr std::size_t kPacketSize = 1206;
using Packet = std::array<std::uint8_t, kPacketSize>;

// The device takes commands on this port of its own address.
inline constexpr std::uint16_t kCommandPort = 2368;

// ---- Field readers ---------------------------------------------------------

// Multi-byte fields of the device are big-endian. A width below 1 reads as 0.
inline std::uint64_t readBigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

inline std::uint16_t readU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline void writeU16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// ---- Device-information packet ---------------------------------------------

inline constexpr std::array<std::uint8_t, 4> kDeviceInfoHeader = {0xA5, 0xFF, 0x00, 0x5A};

// Two rules, one per reader. The device-information loop also takes a packet whose first byte
// is 0x00 (what it reports and stores), ...
inline bool hasDeviceInfoHeader(const std::uint8_t* packet) {
  return (packet[0] == kDeviceInfoHeader[0] || packet[0] == 0x00) &&
         packet[1] == kDeviceInfoHeader[1] && packet[2] == kDeviceInfoHeader[2] &&
         packet[3] == kDeviceInfoHeader[3];
}

// ... while a command may only be built from, and the replay only reports the rotation speed
// of, a packet with the exact header.
inline bool hasExactDeviceInfoHeader(const std::uint8_t* packet) {
  for (std::size_t i = 0; i < kDeviceInfoHeader.size(); ++i) {
    if (packet[i] != kDeviceInfoHeader[i]) return false;
  }
  return true;
}

// Offsets in the device-information packet. The settings (device address to standby mode)
// stand at the same offsets in a command.
inline constexpr std::size_t kRpmOffset = 8;
inline constexpr std::size_t kDeviceIpOffset = 10;
inline constexpr std::size_t kDestinationIpOffset = 14;
inline constexpr std::size_t kMacOffset = 18;
inline constexpr std::size_t kDataPortOffset = 24;
inline constexpr std::size_t kDevPortOffset = 26;
inline constexpr std::size_t kNtpIpOffset = 28;
inline constexpr std::size_t kTimeSourceOffset = 44;
inline constexpr std::size_t kAngleCorrectionOffset = 45;
inline constexpr std::size_t kInvalidDataOffset = 87;
inline constexpr std::size_t kFrameRateOffset = 100;
inline constexpr std::size_t kStandbyModeOffset = 101;
inline constexpr std::size_t kGateWordOffset = 184;
inline constexpr std::size_t kFramePairOffset = 231;
inline constexpr std::size_t kFaultCodeOffset = 887;
inline constexpr std::size_t kScaleSelectorOffset = 1202;

// ---- Configuration command -------------------------------------------------

inline constexpr std::array<std::uint8_t, 8> kCommandHeader = {0xAA, 0x00, 0xFF, 0x11,
                                                               0x22, 0x22, 0xAA, 0xAA};

inline void writeCommandHeader(std::uint8_t* packet) {
  for (std::size_t i = 0; i < kCommandHeader.size(); ++i) packet[i] = kCommandHeader[i];
}

inline bool hasCommandHeader(const std::uint8_t* packet) {
  for (std::size_t i = 0; i < kCommandHeader.size(); ++i) {
    if (packet[i] != kCommandHeader[i]) return false;
  }
  return true;
}

// ---- Data packet ------------------------------------------------------------

inline constexpr int kSingleEchoRecordCount = 149;
inline constexpr int kSingleEchoRecordSize = 8;
inline constexpr int kDoubleEchoRecordCount = 99;
inline constexpr int kDoubleEchoRecordSize = 12;

// A record that starts with these four bytes ends a frame and holds no return.
inline constexpr std::array<std::uint8_t, 4> kFrameMarker = {0xFF, 0xAA, 0xBB, 0xCC};

inline bool isFrameMarker(const std::uint8_t* record) {
  return record[0] == kFrameMarker[0] && record[1] == kFrameMarker[1] &&
         record[2] == kFrameMarker[2] && record[3] == kFrameMarker[3];
}

// The packet counter: 16 bits in single echo, 48 bits in double echo; both end at byte 1193.
inline constexpr int kSingleEchoCounterOffset = 1192;
inline constexpr int kSingleEchoCounterWidth = 2;
inline constexpr int kDoubleEchoCounterOffset = 1188;
inline constexpr int kDoubleEchoCounterWidth = 6;

// The device time: bytes 1194 to 1199 hold either the calendar form (year since 2000, month,
// day, hour, minute, second, UTC) or kSecondsForm followed by 40-bit seconds; 1200 to 1203 the
// nanoseconds.
inline constexpr int kTimeFormOffset = 1194;
inline constexpr int kNanosecondsOffset = 1200;
inline constexpr std::uint8_t kSecondsForm = 0xFF;

// The last two bytes: the variant marker and the echo code.
inline constexpr std::size_t kVariantMarkerOffset = 1204;
inline constexpr std::size_t kEchoCodeOffset = 1205;
inline constexpr std::uint8_t kVariantMarker = 0xC0;
inline constexpr std::uint8_t kDeviceCorrectionBit = 0x10;
inline constexpr int kSingleEcho = 1;
inline constexpr int kDoubleEcho = 2;

}  // namespace protocol
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__PROTOCOL_HPP_
