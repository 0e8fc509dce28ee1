/*
 * Wraps UDP payloads in Ethernet, IPv4 and UDP headers and appends the frames to a capture file
 * through libpcap. open() must succeed before write() has an effect. close() also runs from open()
 * and the destructor, so one writer can produce several files in turn.
 */
#include "tervane_driver/sim/pcap_writer.hpp"

#include <pcap/pcap.h>

namespace tervane_driver {
namespace sim {

namespace {

// Adds big-endian 16-bit words without folding, so a sum can be continued over several buffers. An
// odd last byte counts as the high half of a word, 0xAB as 0xAB00, so only the last buffer may
// have an odd length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

// Adds the carries back in until none is left, then inverts: 0x1FFFF becomes 0x10000, then 1, and
// the result is 0xFFFE.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Locally administered MAC addresses derived from the IPv4 address, so frames from one sender
// always carry the same source.
void writeMac(uint8_t* p, const Ipv4& ip) {
  p[0] = 0x02;
  p[1] = 0x4B;
  p[2] = ip[0];
  p[3] = ip[1];
  p[4] = ip[2];
  p[5] = ip[3];
}

}  // namespace

std::vector<uint8_t> buildUdpFrame(const UdpEndpoint& source, const UdpEndpoint& destination,
                                   const uint8_t* payload, size_t size, uint16_t ip_id) {
  // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header. The length fields have 16 bits, so the
  // payload may be at most 65507 bytes.
  std::vector<uint8_t> f(42 + size, 0);
  writeMac(f.data(), destination.ip);
  writeMac(f.data() + 6, source.ip);
  f[12] = 0x08;  // IPv4
  f[13] = 0x00;
  uint8_t* ip = f.data() + 14;
  const size_t ip_length = 20 + 8 + size;
  // Version 4 and a header of five 32-bit words, which is 20 bytes.
  ip[0] = 0x45;
  writeU16(ip + 2, static_cast<uint16_t>(ip_length));
  writeU16(ip + 4, ip_id);
  writeU16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 64;
  ip[9] = 17;  // UDP
  for (int i = 0; i < 4; ++i) {
    ip[12 + i] = source.ip[i];
    ip[16 + i] = destination.ip[i];
  }
  // Must follow the other header fields, while the checksum field itself is still zero.
  writeU16(ip + 10, fold(sum16(ip, 20, 0)));
  uint8_t* udp = ip + 20;
  writeU16(udp, source.port);
  writeU16(udp + 2, destination.port);
  writeU16(udp + 4, static_cast<uint16_t>(8 + size));
  for (size_t i = 0; i < size; ++i) udp[8 + i] = payload[i];
  // The UDP checksum also covers the addresses, protocol and length; this block is summed but not
  // stored in the frame.
  uint8_t pseudo[12] = {0};
  for (int i = 0; i < 4; ++i) {
    pseudo[i] = source.ip[i];
    pseudo[4 + i] = destination.ip[i];
  }
  pseudo[9] = 17;
  writeU16(pseudo + 10, static_cast<uint16_t>(8 + size));
  uint16_t check = fold(sum16(udp, 8 + size, sum16(pseudo, 12, 0)));
  // In UDP over IPv4 a zero means that no checksum was made, so a computed zero is sent as 0xFFFF.
  if (check == 0) check = 0xFFFF;
  writeU16(udp + 6, check);
  return f;
}

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path) {
  close();
  handle_ = pcap_open_dead(DLT_EN10MB, 65535);
  if (!handle_) {
    error_ = "cannot create a pcap handle";
    return false;
  }
  dumper_ = pcap_dump_open(handle_, path.c_str());
  if (!dumper_) {
    // The message belongs to the handle, so it must be taken before pcap_close.
    error_ = pcap_geterr(handle_);
    pcap_close(handle_);
    handle_ = nullptr;
    return false;
  }
  return true;
}

void PcapWriter::write(const UdpEndpoint& source, const UdpEndpoint& destination,
                       const uint8_t* payload, size_t size, int64_t seconds,
                       uint32_t microseconds) {
  // Without an open file nothing happens, and neither ip_id_ nor written_ moves.
  if (!dumper_) return;
  const std::vector<uint8_t> frame = buildUdpFrame(source, destination, payload, size, ip_id_++);
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(seconds);
  header.ts.tv_usec = static_cast<suseconds_t>(microseconds);
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = static_cast<bpf_u_int32>(frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
  ++written_;
}

void PcapWriter::close() {
  // The dump is closed before the handle it was opened from. Clearing both pointers makes a second
  // call do nothing.
  if (dumper_) {
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (handle_) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
}

}  // namespace sim
}  // namespace tervane_driver
