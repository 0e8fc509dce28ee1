// Data packets built byte by byte for tests and benchmarks.
#ifndef TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_
#define TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_

#include <array>
#include <cstdint>

namespace tervane_driver {
namespace testing {

class PacketBuilder {
 public:
  static constexpr int kSize = 1206;

  explicit PacketBuilder(bool double_echo = false) : double_echo_(double_echo) {
    bytes.fill(0);
    bytes[1205] = double_echo ? 0x02 : 0x01;
  }

  int recordSize() const { return double_echo_ ? 12 : 8; }
  int recordCount() const { return double_echo_ ? 99 : 149; }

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
    r[0] = 0xFF;
    r[1] = 0xAA;
    r[2] = 0xBB;
    r[3] = 0xCC;
    return *this;
  }

  PacketBuilder& counter(uint64_t value) {
    if (double_echo_) {
      put(bytes.data() + 1188, value, 6);
    } else {
      put(bytes.data() + 1192, value, 2);
    }
    return *this;
  }

  // Bytes 1194 to 1203 as they stand.
  PacketBuilder& timeBytes(const std::array<uint8_t, 10>& time) {
    for (int i = 0; i < 10; ++i) {
      bytes[1194 + i] = time[i];
    }
    return *this;
  }

  PacketBuilder& code(uint8_t variant_marker, uint8_t echo_code) {
    bytes[1204] = variant_marker;
    bytes[1205] = echo_code;
    return *this;
  }

  const uint8_t* data() const { return bytes.data(); }

  std::array<uint8_t, kSize> bytes;

 private:
  static void put(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      at[i] = static_cast<uint8_t>(value);
      value >>= 8;
    }
  }

  bool double_echo_;
};

}  // namespace testing
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER_TEST__PACKET_BUILDER_HPP_
