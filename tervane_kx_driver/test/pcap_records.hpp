// Capture files for the packet-source tests: Ethernet/IPv4/UDP frames with
// the UDP payload at byte 42, records cut short on request, and payloads
// that tell each record apart.
#ifndef TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_
#define TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcap_records {

constexpr std::size_t kPacketSize = 1206;

struct Record {
  std::string src_ip;
  uint16_t dst_port;
  std::vector<uint8_t> payload;
  // Bytes of the frame kept in the file; 0 keeps the whole frame.
  uint32_t caplen = 0;
  uint16_t src_port = 2368;
  std::string dst_ip = "192.168.1.102";
};

// A payload whose every byte depends on `tag`, so that two records never
// share one; byte 0 is the tag itself.
inline std::vector<uint8_t> payload(uint8_t tag, std::size_t size = kPacketSize) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(tag * 31 + i * 7);
  }
  bytes[0] = tag;
  return bytes;
}

inline std::vector<uint8_t> frame(const Record& record) {
  const std::size_t udp_length = 8 + record.payload.size();
  const std::size_t ip_length = 20 + udp_length;
  std::vector<uint8_t> bytes(14 + ip_length, 0);
  uint8_t* eth = bytes.data();
  const uint8_t dst_mac[6] = {0x00, 0x1b, 0x21, 0x01, 0x02, 0x03};
  const uint8_t src_mac[6] = {0x60, 0x76, 0x88, 0x10, 0x20, 0x30};
  std::memcpy(eth, dst_mac, 6);
  std::memcpy(eth + 6, src_mac, 6);
  eth[12] = 0x08;  // IPv4
  eth[13] = 0x00;

  uint8_t* ip = eth + 14;
  ip[0] = 0x45;  // version 4, 20-byte header
  ip[2] = static_cast<uint8_t>(ip_length >> 8);
  ip[3] = static_cast<uint8_t>(ip_length);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 17;  // UDP
  in_addr src{}, dst{};
  if (inet_pton(AF_INET, record.src_ip.c_str(), &src) != 1 ||
      inet_pton(AF_INET, record.dst_ip.c_str(), &dst) != 1) {
    throw std::invalid_argument("not an IPv4 address");
  }
  std::memcpy(ip + 12, &src.s_addr, 4);
  std::memcpy(ip + 16, &dst.s_addr, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) {
    sum += (ip[i] << 8) | ip[i + 1];
  }
  while (sum >> 16) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  ip[10] = static_cast<uint8_t>(~sum >> 8);
  ip[11] = static_cast<uint8_t>(~sum);

  uint8_t* udp = ip + 20;
  udp[0] = static_cast<uint8_t>(record.src_port >> 8);
  udp[1] = static_cast<uint8_t>(record.src_port);
  udp[2] = static_cast<uint8_t>(record.dst_port >> 8);
  udp[3] = static_cast<uint8_t>(record.dst_port);
  udp[4] = static_cast<uint8_t>(udp_length >> 8);
  udp[5] = static_cast<uint8_t>(udp_length);
  std::memcpy(udp + 8, record.payload.data(), record.payload.size());
  return bytes;
}

inline void write(const std::string& path, const std::vector<Record>& records) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  uint32_t seconds = 1700000000;
  for (const Record& record : records) {
    const std::vector<uint8_t> bytes = frame(record);
    pcap_pkthdr header{};
    header.ts.tv_sec = seconds++;
    header.len = static_cast<uint32_t>(bytes.size());
    header.caplen = record.caplen != 0 ? record.caplen : header.len;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

}  // namespace pcap_records

#endif  // TERVANE_DRIVER_TEST__PCAP_RECORDS_HPP_
