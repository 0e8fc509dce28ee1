// Data and device-information packets built byte by byte for tests and benchmarks, at the
// offsets the driver reads them from.
#ifndef TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_
#define TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tervane_driver/ipv4_address.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {
namespace testing {

class PacketBuilder {
 public:
  static constexpr int kSize = static_cast<int>(protocol::kPacketSize);

  explicit PacketBuilder(bool double_echo = false) : double_echo_(double_echo) {
    bytes.fill(0);
    bytes[protocol::kEchoCodeOffset] = double_echo ? protocol::kDoubleEcho : protocol::kSingleEcho;
  }

  int recordSize() const {
    return double_echo_ ? protocol::kDoubleEchoRecordSize : protocol::kSingleEchoRecordSize;
  }
  int recordCount() const {
    return double_echo_ ? protocol::kDoubleEchoRecordCount : protocol::kSingleEchoRecordCount;
  }

  // `vertical` is the signed 14-bit count of the vertical angle field.
  PacketBuilder& record(int n, uint16_t azimuth, int line, int vertical, uint32_t distance,
                        uint8_t intensity, uint32_t distance2 = 0, uint8_t intensity2 = 0) {
    uint8_t* r = bytes.data() + n * recordSize();
    r[0] = static_cast<uint8_t>(azimuth >> 8);
    r[1] = static_cast<uint8_t>(azimuth);
    const uint16_t field = static_cast<uint16_t>((line << 14) | (vertical & 0x3FFF));
    r[2] = static_cast<uint8_t>(field >> 8);
    r[3] = static_cast<uint8_t>(field);
    put(r + 4, distance, 3);
    r[7] = intensity;
    if (double_echo_) {
      put(r + 8, distance2, 3);
      r[11] = intensity2;
    }
    return *this;
  }

  PacketBuilder& marker(int n) {
    uint8_t* r = bytes.data() + n * recordSize();
    for (std::size_t i = 0; i < protocol::kFrameMarker.size(); ++i)
      r[i] = protocol::kFrameMarker[i];
    return *this;
  }

  PacketBuilder& counter(uint64_t value) {
    if (double_echo_) {
      put(bytes.data() + protocol::kDoubleEchoCounterOffset, value,
          protocol::kDoubleEchoCounterWidth);
    } else {
      put(bytes.data() + protocol::kSingleEchoCounterOffset, value,
          protocol::kSingleEchoCounterWidth);
    }
    return *this;
  }

  // Bytes 1194 to 1203 as they stand.
  PacketBuilder& timeBytes(const std::array<uint8_t, 10>& time) {
    for (int i = 0; i < 10; ++i) {
      bytes[protocol::kTimeFormOffset + i] = time[i];
    }
    return *this;
  }

  PacketBuilder& code(uint8_t variant_marker, uint8_t echo_code) {
    bytes[protocol::kVariantMarkerOffset] = variant_marker;
    bytes[protocol::kEchoCodeOffset] = echo_code;
    return *this;
  }

  const uint8_t* data() const { return bytes.data(); }

  std::vector<uint8_t> vector() const { return {bytes.begin(), bytes.end()}; }

  protocol::Packet bytes;

 private:
  static void put(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<uint8_t>(value);
      value >>= 8;
    }
  }

  bool double_echo_;
};

// A device-information packet: the header (its first byte as given, for the loop's second
// form), zeros elsewhere until set.
class DeviceInfoBuilder {
 public:
  explicit DeviceInfoBuilder(uint8_t first_byte = protocol::kDeviceInfoHeader[0])
      : first_byte_(first_byte) {
    bytes.fill(0);
    header();
  }

  // Recognisable bytes everywhere (byte i is i * step + start), under the header: a command
  // built from the packet shows which bytes it kept.
  DeviceInfoBuilder& pattern(unsigned step, unsigned start) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(i * step + start);
    }
    header();
    return *this;
  }

  DeviceInfoBuilder& deviceIp(const ipv4::Octets& address) {
    return set(protocol::kDeviceIpOffset, address);
  }
  DeviceInfoBuilder& destinationIp(const ipv4::Octets& address) {
    return set(protocol::kDestinationIpOffset, address);
  }
  DeviceInfoBuilder& ports(uint16_t data_port, uint16_t dev_port) {
    protocol::writeU16(bytes.data() + protocol::kDataPortOffset, data_port);
    protocol::writeU16(bytes.data() + protocol::kDevPortOffset, dev_port);
    return *this;
  }

  // `values` from `offset` on.
  DeviceInfoBuilder& set(std::size_t offset, std::initializer_list<uint8_t> values) {
    for (uint8_t value : values) bytes[offset++] = value;
    return *this;
  }
  template <std::size_t N>
  DeviceInfoBuilder& set(std::size_t offset, const std::array<uint8_t, N>& values) {
    for (uint8_t value : values) bytes[offset++] = value;
    return *this;
  }

  std::vector<uint8_t> vector() const { return {bytes.begin(), bytes.end()}; }

  protocol::Packet bytes;

 private:
  void header() {
    for (std::size_t i = 0; i < protocol::kDeviceInfoHeader.size(); ++i) {
      bytes[i] = protocol::kDeviceInfoHeader[i];
    }
    bytes[0] = first_byte_;
  }

  uint8_t first_byte_;
};

}  // namespace testing
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_
