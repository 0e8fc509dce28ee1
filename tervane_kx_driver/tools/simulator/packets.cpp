#include "tervane_driver/sim/packets.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace tervane_driver {
namespace sim {

namespace {

constexpr uint8_t kDeviceInfoHeader[4] = {0xA5, 0xFF, 0x00, 0x5A};
constexpr uint8_t kCommandHeader[8] = {0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA};
constexpr uint8_t kMarker[4] = {0xFF, 0xAA, 0xBB, 0xCC};

int recordOffset(int index, bool double_echo) {
  return index * (double_echo ? kDoubleEchoRecordSize : kSingleEchoRecordSize);
}

void write24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

uint32_t read24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

Ipv4 readIp(const Packet& p, int offset) {
  return {p[offset], p[offset + 1], p[offset + 2], p[offset + 3]};
}

void writeIp(Packet& p, int offset, const Ipv4& ip) {
  for (int i = 0; i < 4; ++i) p[offset + i] = ip[i];
}

const char* timeSourceName(uint8_t code) {
  switch (code) {
    case kGps:
      return "gps";
    case kPtpL2:
      return "ptp_l2";
    case kNtp:
      return "ntp";
    case kPtpUdpV4:
      return "ptp_udpv4";
  }
  return "unknown";
}

const char* frameRateName(uint8_t code) {
  switch (code) {
    case kStandardRate:
      return "standard";
    case kHalfRate:
      return "half";
    case kQuarterRate:
      return "quarter";
  }
  return "unknown";
}

}  // namespace

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void writeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

std::string formatIpv4(const Ipv4& ip) {
  std::ostringstream s;
  s << int(ip[0]) << '.' << int(ip[1]) << '.' << int(ip[2]) << '.' << int(ip[3]);
  return s.str();
}

bool parseIpv4(const std::string& text, Ipv4* ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  *ip = {b[0], b[1], b[2], b[3]};
  return true;
}

void writeRecord(Packet& packet, int index, bool double_echo, const Record& record) {
  uint8_t* r = packet.data() + recordOffset(index, double_echo);
  const int size = double_echo ? kDoubleEchoRecordSize : kSingleEchoRecordSize;
  for (int i = 0; i < size; ++i) r[i] = 0;
  if (record.marker) {
    for (int i = 0; i < 4; ++i) r[i] = kMarker[i];
    return;
  }
  writeU16(r, static_cast<uint16_t>(record.angles.azimuth_raw));
  const uint16_t vertical =
      static_cast<uint16_t>((static_cast<uint16_t>(record.angles.line & 0x3) << 14) |
                            (static_cast<uint16_t>(record.angles.vertical_raw) & 0x3FFF));
  writeU16(r + 2, vertical);
  write24(r + 4, record.distance1);
  r[7] = record.intensity1;
  if (double_echo) {
    write24(r + 8, record.distance2);
    r[11] = record.intensity2;
  }
}

Record readRecord(const Packet& packet, int index, bool double_echo) {
  const uint8_t* r = packet.data() + recordOffset(index, double_echo);
  Record record;
  if (r[0] == kMarker[0] && r[1] == kMarker[1] && r[2] == kMarker[2] && r[3] == kMarker[3]) {
    record.marker = true;
    return record;
  }
  record.angles.azimuth_raw = static_cast<int16_t>(readU16(r));
  const uint16_t vertical = readU16(r + 2);
  record.angles.line = static_cast<uint8_t>(vertical >> 14);
  int v = vertical & 0x3FFF;
  if (v & 0x2000) v -= 16384;
  record.angles.vertical_raw = static_cast<int16_t>(v);
  record.distance1 = read24(r + 4);
  record.intensity1 = r[7];
  if (double_echo) {
    record.distance2 = read24(r + 8);
    record.intensity2 = r[11];
  }
  return record;
}

void writeCounter(Packet& packet, bool double_echo, uint64_t counter) {
  if (double_echo) {
    for (int i = 0; i < 6; ++i) packet[1188 + i] = static_cast<uint8_t>(counter >> (8 * (5 - i)));
  } else {
    writeU16(packet.data() + 1192, static_cast<uint16_t>(counter));
  }
}

uint64_t readCounter(const Packet& packet, bool double_echo) {
  if (!double_echo) return readU16(packet.data() + 1192);
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | packet[1188 + i];
  return v;
}

void writeDeviceTime(Packet& packet, int64_t seconds, uint32_t nanoseconds, bool seconds_form) {
  if (seconds_form) {
    packet[1194] = 0xFF;
    for (int i = 0; i < 5; ++i) packet[1195 + i] = static_cast<uint8_t>(seconds >> (8 * (4 - i)));
  } else {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    packet[1194] = static_cast<uint8_t>(utc.tm_year + 1900 - 2000);
    packet[1195] = static_cast<uint8_t>(utc.tm_mon + 1);
    packet[1196] = static_cast<uint8_t>(utc.tm_mday);
    packet[1197] = static_cast<uint8_t>(utc.tm_hour);
    packet[1198] = static_cast<uint8_t>(utc.tm_min);
    packet[1199] = static_cast<uint8_t>(utc.tm_sec);
  }
  for (int i = 0; i < 4; ++i) packet[1200 + i] = static_cast<uint8_t>(nanoseconds >> (8 * (3 - i)));
}

void writeModeBytes(Packet& packet, const DeviceSettings& settings) {
  packet[1204] = settings.variant ? 0xC0 : 0x00;
  packet[1205] = settings.echoCode();
}

Packet buildDeviceInfo(const DeviceSettings& s) {
  Packet p{};
  for (int i = 0; i < 4; ++i) p[i] = kDeviceInfoHeader[i];
  // Bytes 4-7 carry a firmware signature that the driver does not read.
  p[4] = 0x4B;
  p[5] = 0x58;
  p[6] = 0x33;
  p[7] = 0x33;
  writeU16(p.data() + 8, s.rpm());
  writeIp(p, 10, s.device_ip);
  writeIp(p, 14, s.destination_ip);
  // 18-23: the device's MAC address (locally administered).
  const uint8_t mac[6] = {0x02, 0x4B, 0x58, s.device_ip[1], s.device_ip[2], s.device_ip[3]};
  for (int i = 0; i < 6; ++i) p[18 + i] = mac[i];
  writeU16(p.data() + 24, s.msop_port);
  writeU16(p.data() + 26, s.difop_port);
  writeIp(p, 28, s.ntp_ip);
  p[44] = s.time_source;
  p[45] = s.device_correction ? 1 : 0;
  p[87] = s.send_invalid ? 0x00 : 0xAA;
  p[100] = s.frame_rate;
  p[101] = s.standby ? 1 : 0;
  // Gate word: zero on the standard unit, non-zero on the variant.
  writeU16(p.data() + 184, s.variant ? 0x0102 : 0x0000);
  p[231] = s.frame_pair ? 0x40 : 0x00;
  for (int i = 0; i < 4; ++i) p[887 + i] = s.fault_code[i];
  // Firmware version 1.32 and later reports vertical angles in 0.0025-degree units.
  p[1202] = 0x01;
  p[1203] = s.verticalScale() == 0.0025 ? 0x20 : 0x1F;
  return p;
}

DeviceSettings parseDeviceInfo(const Packet& p, const DeviceSettings& base) {
  DeviceSettings s = base;
  s.device_ip = readIp(p, 10);
  s.destination_ip = readIp(p, 14);
  s.msop_port = readU16(p.data() + 24);
  s.difop_port = readU16(p.data() + 26);
  s.ntp_ip = readIp(p, 28);
  s.time_source = p[44];
  s.device_correction = p[45] != 0;
  s.send_invalid = p[87] != 0xAA;
  s.frame_rate = p[100];
  s.standby = p[101] != 0;
  s.frame_pair = p[231] == 0x40 || p[231] == 0x41;
  for (int i = 0; i < 4; ++i) s.fault_code[i] = p[887 + i];
  return s;
}

bool hasCommandHeader(const uint8_t* data, size_t size) {
  if (size != kPacketSize) return false;
  for (int i = 0; i < 8; ++i) {
    if (data[i] != kCommandHeader[i]) return false;
  }
  return true;
}

std::vector<std::string> applyCommand(const Packet& c, DeviceSettings& s) {
  std::vector<std::string> changes;
  auto note = [&changes](const std::string& what, const std::string& from, const std::string& to) {
    changes.push_back(what + " " + from + " -> " + to);
  };
  auto refuse = [&changes](const std::string& what, int value) {
    changes.push_back("refused " + what + " " + std::to_string(value));
  };

  const Ipv4 device_ip = readIp(c, 10);
  if (device_ip != s.device_ip) {
    note("device ip", formatIpv4(s.device_ip), formatIpv4(device_ip));
    s.device_ip = device_ip;
  }
  const Ipv4 destination_ip = readIp(c, 14);
  if (destination_ip != s.destination_ip) {
    note("destination ip", formatIpv4(s.destination_ip), formatIpv4(destination_ip));
    s.destination_ip = destination_ip;
  }
  const uint16_t msop = readU16(c.data() + 24);
  const uint16_t difop = readU16(c.data() + 26);
  if (msop != s.msop_port || difop != s.difop_port) {
    if (msop == difop || msop < 1025 || difop < 1025) {
      refuse("data/device-information ports", msop * 65536 + difop);
    } else {
      if (msop != s.msop_port) note("data port", std::to_string(s.msop_port), std::to_string(msop));
      if (difop != s.difop_port) {
        note("device-information port", std::to_string(s.difop_port), std::to_string(difop));
      }
      s.msop_port = msop;
      s.difop_port = difop;
    }
  }
  const Ipv4 ntp_ip = readIp(c, 28);
  if (ntp_ip != s.ntp_ip) {
    note("ntp server", formatIpv4(s.ntp_ip), formatIpv4(ntp_ip));
    s.ntp_ip = ntp_ip;
  }
  if (c[44] != s.time_source) {
    if (c[44] > kPtpUdpV4) {
      refuse("time source", c[44]);
    } else {
      note("time source", timeSourceName(s.time_source), timeSourceName(c[44]));
      s.time_source = c[44];
    }
  }
  if ((c[45] != 0) != s.device_correction) {
    if (c[45] > 1) {
      refuse("angle distortion correction", c[45]);
    } else {
      note("angle distortion correction", s.device_correction ? "on" : "off", c[45] ? "on" : "off");
      s.device_correction = c[45] == 1;
    }
  }
  const bool send_invalid = c[87] != 0xAA;
  if (send_invalid != s.send_invalid) {
    if (c[87] != 0x00 && c[87] != 0xAA) {
      refuse("invalid data output", c[87]);
    } else {
      note("invalid data output", s.send_invalid ? "send" : "do not send",
           send_invalid ? "send" : "do not send");
      s.send_invalid = send_invalid;
    }
  }
  if (c[100] != s.frame_rate) {
    if (c[100] > kQuarterRate) {
      refuse("frame rate", c[100]);
    } else {
      note("frame rate", frameRateName(s.frame_rate), frameRateName(c[100]));
      s.frame_rate = c[100];
    }
  }
  if ((c[101] != 0) != s.standby) {
    if (c[101] > 1) {
      refuse("operating mode", c[101]);
    } else {
      note("operating mode", s.standby ? "standby" : "normal", c[101] ? "standby" : "normal");
      s.standby = c[101] == 1;
    }
  }
  return changes;
}

}  // namespace sim
}  // namespace tervane_driver
