// CDR messages and ros2msg schemas built by hand, for the tests that write MCAP files without
// ROS: the driver's packet message and std_msgs/String, laid out as a ROS 2 publisher sends them.
#ifndef TERVANE_DRIVER__TEST__MCAP_MESSAGES_HPP_
#define TERVANE_DRIVER__TEST__MCAP_MESSAGES_HPP_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tervane_driver/protocol.hpp"

namespace mcap_messages {

inline const std::string& packetDefinition() {
  static const std::string text =
      "builtin_interfaces/Time stamp\n"
      "float64[4] prism_angle\n"
      "uint8[1206] data\n"
      "================================================================================\n"
      "MSG: builtin_interfaces/Time\n"
      "int32 sec\n"
      "uint32 nanosec\n";
  return text;
}

inline const std::string& stringDefinition() {
  static const std::string text = "string data\n";
  return text;
}

template <typename T>
void put(std::vector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// tervane_kx_driver/msg/TervaneKxPacket in plain CDR, little endian.
inline std::vector<uint8_t> packetMessage(int32_t sec, uint32_t nanosec, const double (&angles)[4],
                                          const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {0x00, 0x01, 0x00, 0x00};
  put(out, sec);
  put(out, nanosec);
  for (double angle : angles) put(out, angle);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A packet whose every byte depends on `tag`.
inline std::vector<uint8_t> packetData(uint32_t tag) {
  std::vector<uint8_t> data(tervane_driver::protocol::kPacketSize);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(tag * 131 + i * 7 + (tag >> 8));
  }
  return data;
}

// std_msgs/msg/String: the length with its NUL, the text, the NUL.
inline std::vector<uint8_t> stringMessage(const std::string& text) {
  std::vector<uint8_t> out = {0x00, 0x01, 0x00, 0x00};
  put(out, static_cast<uint32_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

inline std::vector<uint8_t> bytesOf(const double (&values)[4]) {
  std::vector<uint8_t> out;
  for (double v : values) put(out, v);
  return out;
}

}  // namespace mcap_messages

#endif  // TERVANE_DRIVER__TEST__MCAP_MESSAGES_HPP_
