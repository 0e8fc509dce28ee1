/*
 * Encodes and decodes packets by byte offset: data packets with records, a counter, a device time
 * and mode bytes, and device-information packets, whose field offsets commands share. The record
 * and counter functions come in write and read pairs, and both sides must pass the same
 * double_echo, because it sets the record size and the place of the counter. buildDeviceInfo and
 * parseDeviceInfo carry settings out and back in part. applyCommand compares a command with the
 * present settings, updates them field by field and returns a text line for what changed or was
 * refused.
 */
#include "tervane_driver/sim/packets.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

namespace tervane_driver {
namespace sim {

namespace {

namespace pr = protocol;

// Records are packed from byte 0 without gaps. The index is not checked, so callers must stay
// within the number of records a packet holds.
int recordOffset(int index, bool double_echo) {
  return index * (double_echo ? kDoubleEchoRecordSize : kSingleEchoRecordSize);
}

// Most significant byte first. Bits above the lowest 24 are lost, so the value must be below
// 16777216; encodeDistance keeps to that limit.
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

// The fallback is reachable: parseDeviceInfo takes the code from the packet unchecked, and
// applyCommand then names the old value in its change text.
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

std::string formatIpv4(const Ipv4& ip) { return ipv4::canonical(ip); }

// On failure the target keeps its old value.
bool parseIpv4(const std::string& text, Ipv4* ip) {
  const std::optional<Ipv4> parsed = ipv4::parse(text);
  if (!parsed) return false;
  *ip = *parsed;
  return true;
}

void writeRecord(Packet& packet, int index, bool double_echo, const Record& record) {
  uint8_t* r = packet.data() + recordOffset(index, double_echo);
  const int size = double_echo ? kDoubleEchoRecordSize : kSingleEchoRecordSize;
  // Clears the whole slot first, so the bytes of a marker record after its four pattern bytes are
  // zero.
  for (int i = 0; i < size; ++i) r[i] = 0;
  if (record.marker) {
    for (int i = 0; i < 4; ++i) r[i] = pr::kFrameMarker[i];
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
  // Must be tested before decoding, or the marker bytes would be read as angles and a distance.
  if (pr::isFrameMarker(r)) {
    record.marker = true;
    return record;
  }
  record.angles.azimuth_raw = static_cast<int16_t>(readU16(r));
  const uint16_t vertical = readU16(r + 2);
  record.angles.line = static_cast<uint8_t>(vertical >> 14);
  int v = vertical & 0x3FFF;
  // Restores the sign of the 14-bit value: 0x3FFF is 16383, and 16383 - 16384 = -1.
  if (v & 0x2000) v -= 16384;
  record.angles.vertical_raw = static_cast<int16_t>(v);
  record.distance1 = read24(r + 4);
  record.intensity1 = r[7];
  // In single-echo layout these bytes belong to the next record, so the second return keeps its
  // default values.
  if (double_echo) {
    record.distance2 = read24(r + 8);
    record.intensity2 = r[11];
  }
  return record;
}

// Single-echo packets keep just the low 16 bits, so the counter goes from 65535 back to 0. The
// shifts in the double-echo branch put the highest of six bytes first.
void writeCounter(Packet& packet, bool double_echo, uint64_t counter) {
  if (double_echo) {
    for (int i = 0; i < pr::kDoubleEchoCounterWidth; ++i) {
      packet[pr::kDoubleEchoCounterOffset + i] = static_cast<uint8_t>(counter >> (8 * (5 - i)));
    }
  } else {
    writeU16(packet.data() + pr::kSingleEchoCounterOffset, static_cast<uint16_t>(counter));
  }
}

// Returns the counter as stored, already cut to the field width; compare it with a full count
// modulo that width.
uint64_t readCounter(const Packet& packet, bool double_echo) {
  if (!double_echo) return readU16(packet.data() + pr::kSingleEchoCounterOffset);
  return pr::readBigEndian(packet.data() + pr::kDoubleEchoCounterOffset,
                           pr::kDoubleEchoCounterWidth);
}

// The first byte tells the two forms apart: either the seconds-form code followed by a 40-bit
// count, or the year since 2000 followed by month, day and time in UTC. The nanoseconds sit in
// their own field and are written the same way for both.
void writeDeviceTime(Packet& packet, int64_t seconds, uint32_t nanoseconds, bool seconds_form) {
  uint8_t* time = packet.data() + pr::kTimeFormOffset;
  if (seconds_form) {
    time[0] = pr::kSecondsForm;
    for (int i = 0; i < 5; ++i) time[1 + i] = static_cast<uint8_t>(seconds >> (8 * (4 - i)));
  } else {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // Fills a local struct, unlike gmtime, whose shared buffer another thread could overwrite.
    gmtime_r(&t, &utc);
    // tm_year counts from 1900, so 2024 is held as 124 and stored as 24.
    time[0] = static_cast<uint8_t>(utc.tm_year + 1900 - 2000);
    time[1] = static_cast<uint8_t>(utc.tm_mon + 1);
    time[2] = static_cast<uint8_t>(utc.tm_mday);
    time[3] = static_cast<uint8_t>(utc.tm_hour);
    time[4] = static_cast<uint8_t>(utc.tm_min);
    time[5] = static_cast<uint8_t>(utc.tm_sec);
  }
  uint8_t* nanos = packet.data() + pr::kNanosecondsOffset;
  for (int i = 0; i < 4; ++i) nanos[i] = static_cast<uint8_t>(nanoseconds >> (8 * (3 - i)));
}

void writeModeBytes(Packet& packet, const DeviceSettings& settings) {
  packet[pr::kVariantMarkerOffset] = settings.variant ? pr::kVariantMarker : 0x00;
  packet[pr::kEchoCodeOffset] = settings.echoCode();
}

// The packet starts zeroed, so bytes not set below are zero. parseDeviceInfo reads many of these
// fields back, but not the speed, the gate word or the scale selector.
Packet buildDeviceInfo(const DeviceSettings& s) {
  Packet p{};
  for (int i = 0; i < 4; ++i) p[i] = pr::kDeviceInfoHeader[i];
  // Bytes 4-7 carry a firmware signature that the driver does not read.
  p[4] = 0x4B;
  p[5] = 0x58;
  p[6] = 0x33;
  p[7] = 0x33;
  writeU16(p.data() + pr::kRpmOffset, s.rpm());
  writeIp(p, pr::kDeviceIpOffset, s.device_ip);
  writeIp(p, pr::kDestinationIpOffset, s.destination_ip);
  // 18-23: the device's MAC address (locally administered).
  const uint8_t mac[6] = {0x02, 0x4B, 0x58, s.device_ip[1], s.device_ip[2], s.device_ip[3]};
  for (int i = 0; i < 6; ++i) p[pr::kMacOffset + i] = mac[i];
  writeU16(p.data() + pr::kDataPortOffset, s.msop_port);
  writeU16(p.data() + pr::kDevPortOffset, s.difop_port);
  writeIp(p, pr::kNtpIpOffset, s.ntp_ip);
  p[pr::kTimeSourceOffset] = s.time_source;
  p[pr::kAngleCorrectionOffset] = s.device_correction ? 1 : 0;
  // 0xAA means records without a return are left out. The readers below treat other values as
  // sending them.
  p[pr::kInvalidDataOffset] = s.send_invalid ? 0x00 : 0xAA;
  p[pr::kFrameRateOffset] = s.frame_rate;
  p[pr::kStandbyModeOffset] = s.standby ? 1 : 0;
  // Gate word: zero on the standard unit, non-zero on the variant.
  writeU16(p.data() + pr::kGateWordOffset, s.variant ? 0x0102 : 0x0000);
  p[pr::kFramePairOffset] = s.frame_pair ? 0x40 : 0x00;
  for (int i = 0; i < 4; ++i) p[pr::kFaultCodeOffset + i] = s.fault_code[i];
  // Firmware version 1.32 and later reports vertical angles in 0.0025-degree units.
  p[pr::kScaleSelectorOffset] = 0x01;
  // The second byte is the minor version: 0x20 is 32 and 0x1F is 31, so the packet reports the
  // version at the limit or the one just below it.
  p[pr::kScaleSelectorOffset + 1] = s.verticalScale() == 0.0025 ? 0x20 : 0x1F;
  return p;
}

// Starts from base, so settings not read here, such as variant and double_echo, keep their values
// from there. Codes are copied without a range check, and an unknown frame rate or time source is
// passed on as it is.
DeviceSettings parseDeviceInfo(const Packet& p, const DeviceSettings& base) {
  DeviceSettings s = base;
  s.device_ip = readIp(p, pr::kDeviceIpOffset);
  s.destination_ip = readIp(p, pr::kDestinationIpOffset);
  s.msop_port = readU16(p.data() + pr::kDataPortOffset);
  s.difop_port = readU16(p.data() + pr::kDevPortOffset);
  s.ntp_ip = readIp(p, pr::kNtpIpOffset);
  s.time_source = p[pr::kTimeSourceOffset];
  s.device_correction = p[pr::kAngleCorrectionOffset] != 0;
  s.send_invalid = p[pr::kInvalidDataOffset] != 0xAA;
  s.frame_rate = p[pr::kFrameRateOffset];
  s.standby = p[pr::kStandbyModeOffset] != 0;
  const uint8_t pair = p[pr::kFramePairOffset];
  // buildDeviceInfo writes 0x40 for a frame pair; 0x41 is accepted here as well.
  s.frame_pair = pair == 0x40 || pair == 0x41;
  for (int i = 0; i < 4; ++i) s.fault_code[i] = p[pr::kFaultCodeOffset + i];
  return s;
}

bool hasCommandHeader(const uint8_t* data, size_t size) {
  // The size test comes first so that a short buffer is not read.
  return size == kPacketSize && pr::hasCommandHeader(data);
}

// A command carries a value for each field handled here, so a field counts as a change only if it
// differs from the settings. A refused field keeps its old value and does not stop the fields
// after it. The result is empty when nothing differs. The header is not checked here;
// hasCommandHeader does that.
std::vector<std::string> applyCommand(const Packet& c, DeviceSettings& s) {
  std::vector<std::string> changes;
  auto note = [&changes](const std::string& what, const std::string& from, const std::string& to) {
    changes.push_back(what + " " + from + " -> " + to);
  };
  auto refuse = [&changes](const std::string& what, int value) {
    changes.push_back("refused " + what + " " + std::to_string(value));
  };

  const Ipv4 device_ip = readIp(c, pr::kDeviceIpOffset);
  if (device_ip != s.device_ip) {
    // The text is made before the assignment, because it needs the old value. The fields below
    // keep the same order.
    note("device ip", formatIpv4(s.device_ip), formatIpv4(device_ip));
    s.device_ip = device_ip;
  }
  const Ipv4 destination_ip = readIp(c, pr::kDestinationIpOffset);
  if (destination_ip != s.destination_ip) {
    note("destination ip", formatIpv4(s.destination_ip), formatIpv4(destination_ip));
    s.destination_ip = destination_ip;
  }
  const uint16_t msop = readU16(c.data() + pr::kDataPortOffset);
  const uint16_t difop = readU16(c.data() + pr::kDevPortOffset);
  if (msop != s.msop_port || difop != s.difop_port) {
    // The two ports are taken or refused together: if one is below 1025, or both are equal, a good
    // value for the other is not applied either.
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
  const Ipv4 ntp_ip = readIp(c, pr::kNtpIpOffset);
  if (ntp_ip != s.ntp_ip) {
    note("ntp server", formatIpv4(s.ntp_ip), formatIpv4(ntp_ip));
    s.ntp_ip = ntp_ip;
  }
  const uint8_t time_source = c[pr::kTimeSourceOffset];
  if (time_source != s.time_source) {
    if (time_source > kPtpUdpV4) {
      refuse("time source", time_source);
    } else {
      note("time source", timeSourceName(s.time_source), timeSourceName(time_source));
      s.time_source = time_source;
    }
  }
  const uint8_t correction = c[pr::kAngleCorrectionOffset];
  // Compared as on or off, so a value above 1 counts as on. It is refused when the correction is
  // off and passes without a note when it is already on.
  if ((correction != 0) != s.device_correction) {
    if (correction > 1) {
      refuse("angle distortion correction", correction);
    } else {
      note("angle distortion correction", s.device_correction ? "on" : "off",
           correction ? "on" : "off");
      s.device_correction = correction == 1;
    }
  }
  const uint8_t invalid_data = c[pr::kInvalidDataOffset];
  const bool send_invalid = invalid_data != 0xAA;
  if (send_invalid != s.send_invalid) {
    // Values other than 0x00 and 0xAA count as sending, so this refusal is reached only when
    // sending is currently off.
    if (invalid_data != 0x00 && invalid_data != 0xAA) {
      refuse("invalid data output", invalid_data);
    } else {
      note("invalid data output", s.send_invalid ? "send" : "do not send",
           send_invalid ? "send" : "do not send");
      s.send_invalid = send_invalid;
    }
  }
  const uint8_t frame_rate = c[pr::kFrameRateOffset];
  if (frame_rate != s.frame_rate) {
    if (frame_rate > kQuarterRate) {
      refuse("frame rate", frame_rate);
    } else {
      note("frame rate", frameRateName(s.frame_rate), frameRateName(frame_rate));
      s.frame_rate = frame_rate;
    }
  }
  const uint8_t standby = c[pr::kStandbyModeOffset];
  // Works like the angle correction: a value above 1 is refused only when the unit is not yet in
  // standby.
  if ((standby != 0) != s.standby) {
    if (standby > 1) {
      refuse("operating mode", standby);
    } else {
      note("operating mode", s.standby ? "standby" : "normal", standby ? "standby" : "normal");
      s.standby = standby == 1;
    }
  }
  return changes;
}

}  // namespace sim
}  // namespace tervane_driver
