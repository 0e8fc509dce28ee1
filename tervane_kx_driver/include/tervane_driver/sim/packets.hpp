// Byte layouts of the KX3300's data packets, device-information packets and configuration
// commands, written from the device's side: the simulator encodes with these, and tests use
// them to build packets without a simulator process.
#ifndef TERVANE_DRIVER__SIM__PACKETS_HPP_
#define TERVANE_DRIVER__SIM__PACKETS_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tervane_driver/ipv4_address.hpp"
#include "tervane_driver/protocol.hpp"
#include "tervane_driver/sim/ray_model.hpp"

namespace tervane_driver {
namespace sim {

using protocol::kPacketSize;
using protocol::Packet;
using Ipv4 = ipv4::Octets;

constexpr int kSingleEchoRecords = protocol::kSingleEchoRecordCount;
constexpr int kDoubleEchoRecords = protocol::kDoubleEchoRecordCount;
using protocol::kCommandPort;
using protocol::kDoubleEchoRecordSize;
using protocol::kSingleEchoRecordSize;

// Time source codes (device-information byte 44).
enum TimeSource : uint8_t { kGps = 0, kPtpL2 = 1, kNtp = 2, kPtpUdpV4 = 3 };
// Frame rate codes (byte 100).
enum FrameRateCode : uint8_t { kStandardRate = 0, kHalfRate = 1, kQuarterRate = 2 };

// Everything the device reports about itself and everything that shapes its data stream.
struct DeviceSettings {
  // Reported in the device-information packet and changeable by commands.
  Ipv4 device_ip{{192, 168, 1, 200}};
  Ipv4 destination_ip{{192, 168, 1, 102}};
  Ipv4 ntp_ip{{0, 0, 0, 0}};
  uint16_t msop_port = 2368;
  uint16_t difop_port = 2369;
  uint8_t time_source = kGps;
  bool device_correction = false;  // byte 45: the device corrects the angle distortion itself
  bool send_invalid = true;        // byte 87: 0x00 send invalid data, 0xAA do not
  uint8_t frame_rate = kStandardRate;
  bool standby = false;
  // Fixed properties of this unit.
  bool double_echo = false;
  bool variant = false;       // data byte 1204 = 0xC0 with a non-zero gate word
  bool frame_pair = false;    // byte 231 = 0x40: the device ends a frame every half sweep
  bool fine_vertical = true;  // vertical angle unit 0.0025 degrees (else 0.01)
  bool seconds_time = false;  // device time in the seconds form instead of the calendar form
  std::array<uint8_t, 4> fault_code{{0, 0, 0, 0}};

  // Sweeps per second at this frame rate, and the mirror speed reported for it.
  double framesPerSecond() const { return 10.0 / (1 << (frame_rate > 2 ? 2 : frame_rate)); }
  uint16_t rpm() const { return static_cast<uint16_t>(framesPerSecond() * 60.0 + 0.5); }

  double verticalScale() const { return fine_vertical && !variant ? 0.0025 : 0.01; }
  GeometryConstants constants() const {
    return variant ? GeometryConstants::variant() : GeometryConstants::standard();
  }
  // The model the driver will pick: its own mirror-geometry correction when the device does not
  // correct.
  RayModel rayModel() const { return RayModel(constants(), verticalScale(), !device_correction); }
  int recordsPerPacket() const { return double_echo ? kDoubleEchoRecords : kSingleEchoRecords; }
  uint8_t echoCode() const {
    return static_cast<uint8_t>((double_echo ? 0x02 : 0x01) | (device_correction ? 0x10 : 0x00));
  }
};

// One record of a data packet.
struct Record {
  bool marker = false;
  RecordAngles angles;
  uint32_t distance1 = 0;  // 24-bit raw units, 0 = no return
  uint8_t intensity1 = 0;
  uint32_t distance2 = 0;  // double echo only
  uint8_t intensity2 = 0;
};

// Data packet fields.
void writeRecord(Packet& packet, int index, bool double_echo, const Record& record);
Record readRecord(const Packet& packet, int index, bool double_echo);
void writeCounter(Packet& packet, bool double_echo, uint64_t counter);
uint64_t readCounter(const Packet& packet, bool double_echo);
// Device time of the packet; the calendar form is UTC.
void writeDeviceTime(Packet& packet, int64_t seconds, uint32_t nanoseconds, bool seconds_form);
void writeModeBytes(Packet& packet, const DeviceSettings& settings);

// Device-information packet for the given settings.
Packet buildDeviceInfo(const DeviceSettings& settings);
// Reads the configurable fields back out of a device-information packet (or a command).
DeviceSettings parseDeviceInfo(const Packet& packet, const DeviceSettings& base);

// Configuration commands.
bool hasCommandHeader(const uint8_t* data, size_t size);
// Applies a command's settings; returns one line per setting that changed and one per field
// whose value the device refuses (those keep their old value).
std::vector<std::string> applyCommand(const Packet& command, DeviceSettings& settings);

// Addresses as the driver reads and writes them (ipv4::parse, ipv4::canonical).
std::string formatIpv4(const Ipv4& ip);
bool parseIpv4(const std::string& text, Ipv4* ip);
using protocol::readU16;
using protocol::writeU16;

}  // namespace sim
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__SIM__PACKETS_HPP_
