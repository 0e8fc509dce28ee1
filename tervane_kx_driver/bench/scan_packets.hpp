// One frame of data packets of a plausible scan, for the benchmarks: the
// device's full rate of 11111 packets per second at 10 frames per second,
// every return valid, a frame marker opening each frame.
#ifndef TERVANE_DRIVER_BENCH__SCAN_PACKETS_HPP_
#define TERVANE_DRIVER_BENCH__SCAN_PACKETS_HPP_

#include <array>
#include <cstdint>
#include <vector>

#include "packet_builder.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {
namespace bench {

inline constexpr int kPacketsPerFrame = 1111;

inline std::vector<protocol::Packet> scanFrame(bool double_echo) {
  std::vector<protocol::Packet> packets;
  uint32_t noise = 12345;
  int index = 0;
  for (int p = 0; p < kPacketsPerFrame; ++p) {
    testing::PacketBuilder packet(double_echo);
    for (int n = 0; n < packet.recordCount(); ++n, ++index) {
      // Four lines sweep -60..60 degrees together; the field of view is
      // stepped vertically once per sweep.
      const int line = index % 4;
      const int sweep = index / 4;
      const int azimuth = -6000 + (sweep * 13) % 12000;
      const int vertical = -1200 + line * 600 + (sweep / 923) % 600;
      noise = noise * 1664525u + 1013904223u;
      const uint32_t distance = 2000 + (noise >> 8) % 120000;
      const uint32_t distance2 = distance + 500 + (noise & 0xFF) * 10;
      packet.record(n, static_cast<uint16_t>(azimuth), line, vertical, distance,
                    static_cast<uint8_t>(noise >> 24), distance2,
                    static_cast<uint8_t>(noise >> 16));
    }
    if (p == 0) {
      packet.marker(0);
    }
    packet.counter(static_cast<uint64_t>(p));
    packets.push_back(packet.bytes);
  }
  return packets;
}

}  // namespace bench
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER_BENCH__SCAN_PACKETS_HPP_
