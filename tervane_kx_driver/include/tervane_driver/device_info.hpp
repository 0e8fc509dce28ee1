// Reading the device-information packet and the start-up bytes of a data
// packet. ROS-free, so that tests can call it directly.
#ifndef TERVANE_DRIVER__DEVICE_INFO_HPP_
#define TERVANE_DRIVER__DEVICE_INFO_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

#include "tervane_driver/protocol.hpp"

namespace tervane_driver {
namespace device_info {

// The layout facts this unit reads, under the names its callers use.
using protocol::kEchoCodeOffset;
using protocol::kFaultCodeOffset;
using protocol::kFramePairOffset;
using protocol::kGateWordOffset;
using protocol::kScaleSelectorOffset;
using protocol::kTimeSourceOffset;
using protocol::kVariantMarkerOffset;

using protocol::kDeviceCorrectionBit;
using protocol::kDoubleEcho;
using protocol::kSingleEcho;
using protocol::kVariantMarker;

// The device-information loop's rule (protocol::hasDeviceInfoHeader): the configuration
// commands are stricter.
inline bool hasDifopHeader(const uint8_t* packet) { return protocol::hasDeviceInfoHeader(packet); }

inline int32_t gateWord(const uint8_t* packet) {
  return packet[kGateWordOffset] * 256 + packet[kGateWordOffset + 1];
}

inline bool marksFramePair(const uint8_t* packet) {
  return packet[kFramePairOffset] == 0x40 || packet[kFramePairOffset] == 0x41;
}

// Frame-pair mode after an accepted device-information packet that reports `report`, where
// `previous_report` is what the accepted packet before it reported (-1 when there was none, else
// 0 or 1). The first report is taken as it is; after that the mode follows a change once two
// packets in a row report it, so that one garbled packet does not change how frames are cut.
inline bool framePairMode(bool mode, int32_t previous_report, bool report) {
  if (previous_report < 0 || (previous_report != 0) == report) {
    return report;
  }
  return mode;
}

// Degrees per unit of the data packet's 14-bit vertical angle field.
inline double verticalAngleScale(uint8_t selector, uint8_t fine) {
  if (selector == 0 || (selector == 1 && fine >= 32)) {
    return 0.0025;
  }
  return 0.01;
}

// The four fault bytes as "bbbbbbbb bbbbbbbb bbbbbbbb bbbbbbbb", most
// significant bit first.
inline std::string faultCodeText(const uint8_t* packet) {
  std::string text;
  text.reserve(35);
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      text.push_back(' ');
    }
    const uint8_t byte = packet[kFaultCodeOffset + i];
    for (int bit = 7; bit >= 0; --bit) {
      text.push_back(((byte >> bit) & 1) ? '1' : '0');
    }
  }
  return text;
}

// The console text for the device's time source, or nullptr when there is
// nothing to report (an unknown code).
inline const char* timeSourceText(bool time_synchronization, uint8_t source) {
  if (!time_synchronization) {
    return "Lidar usage system time.";
  }
  switch (source) {
    case 0:
      return "Lidar usage GPS time.";
    case 1:
      return "Lidar usage PTP(L2) time.";
    case 2:
      return "Lidar usage NTP time.";
    case 3:
      return "Lidar usage PTP(UDPV4) time.";
    default:
      return nullptr;
  }
}

// Echo mode of a data packet's code byte: kSingleEcho, kDoubleEcho, or any
// other value for a code the driver cannot decode.
inline int echoMode(uint8_t code) { return code & static_cast<uint8_t>(~kDeviceCorrectionBit); }

// True when the device corrects the angle distortion itself, so the driver
// converts without its own mirror-geometry correction.
inline bool deviceCorrectsDistortion(uint8_t code) { return (code & kDeviceCorrectionBit) != 0; }

// The codes the driver decodes: 0x01, 0x11, 0x02 and 0x12.
inline bool isKnownEchoCode(uint8_t code) {
  const int echo = echoMode(code);
  return echo == kSingleEcho || echo == kDoubleEcho;
}

inline const char* correctionText(uint8_t code) {
  return deviceCorrectsDistortion(code) ? "Lidar angle distortion correction on"
                                        : "Lidar angle distortion correction off";
}

// A gate word of -1 means no device-information packet has been accepted yet,
// which does not hold the switch back; an accepted packet with a zero gate
// word does.
inline bool appliesVariantSwitch(bool pending, int32_t gate_word, uint8_t marker) {
  return pending && gate_word != 0 && marker == kVariantMarker;
}

// Whether a data packet reports the variant to a node whose geometry is the variant's
// (`variant`) or the standard one. The rule is start-up's: a zero gate word holds the switch
// back before it is made, not after.
inline bool reportsVariant(bool variant, int32_t gate_word, uint8_t marker) {
  return variant ? marker == kVariantMarker : appliesVariantSwitch(true, gate_word, marker);
}

}  // namespace device_info
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__DEVICE_INFO_HPP_
