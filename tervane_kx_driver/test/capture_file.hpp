// Writes device packets into a pcap file as Ethernet/IPv4/UDP frames, with
// libpcap's own writer, the way a capture of the device looks.
#ifndef TERVANE_DRIVER__TEST__CAPTURE_FILE_HPP_
#define TERVANE_DRIVER__TEST__CAPTURE_FILE_HPP_

#include <pcap/pcap.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Wraps each payload in hand-built Ethernet, IPv4 and UDP headers and appends the frame to a
// capture file. The constructor opens a libpcap handle without a live device and a dump file on
// it; add needs that file open, so isOpen comes first. A running record count supplies the
// timestamps, and close, which the destructor also runs, finishes the file.
class CaptureFile {
 public:
  using Ipv4 = std::array<uint8_t, 4>;

  explicit CaptureFile(const std::string& path)
      : handle(pcap_open_dead(DLT_EN10MB, 65535)), dumper(pcap_dump_open(handle, path.c_str())) {}

  ~CaptureFile() { close(); }

  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  bool isOpen() const { return dumper != nullptr; }

  void add(const Ipv4& source, uint16_t destination_port, const uint8_t* payload,
           std::size_t size) {
    // The 42 header bytes are 14 Ethernet, 20 IPv4 and 8 UDP. The zero fill matters for fields not
    // set below, such as the UDP checksum, where 0 means none was computed.
    std::vector<uint8_t> frame(42 + size, 0);
    // Ethernet: destination and source MAC, then IPv4.
    for (int i = 0; i < 6; ++i) {
      frame[i] = 0x02;
      frame[6 + i] = 0x04;
    }
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t* ip = frame.data() + 14;
    const std::size_t ip_length = 20 + 8 + size;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip_length >> 8);
    ip[3] = static_cast<uint8_t>(ip_length);
    ip[8] = 64;
    ip[9] = 17;
    for (int i = 0; i < 4; ++i) {
      ip[12 + i] = source[i];
      ip[16 + i] = kHost[i];
    }
    // Summed while bytes 10 and 11 are still 0; carries above 16 bits are folded back in before
    // the complement is stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
      sum += (ip[i] << 8) | ip[i + 1];
    }
    while (sum >> 16) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    uint8_t* udp = ip + 20;
    udp[0] = static_cast<uint8_t>(kSourcePort >> 8);
    udp[1] = static_cast<uint8_t>(kSourcePort);
    udp[2] = static_cast<uint8_t>(destination_port >> 8);
    udp[3] = static_cast<uint8_t>(destination_port);
    udp[4] = static_cast<uint8_t>((8 + size) >> 8);
    udp[5] = static_cast<uint8_t>(8 + size);
    std::copy(payload, payload + size, udp + 8);

    pcap_pkthdr header{};
    // Records lie 1 ms apart, independent of the clock: record 1500, counted from 0, gets
    // 1700000001 s and 500000 us.
    header.ts.tv_sec = 1700000000 + static_cast<long>(records / 1000);
    header.ts.tv_usec = static_cast<long>(records % 1000) * 1000;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    ++records;
  }

  template <std::size_t N>
  void add(const Ipv4& source, uint16_t destination_port, const std::array<uint8_t, N>& payload) {
    add(source, destination_port, payload.data(), payload.size());
  }

  // The dump file is closed before its handle; the null pointers make a second call harmless.
  void close() {
    if (dumper != nullptr) {
      pcap_dump_close(dumper);
      dumper = nullptr;
    }
    if (handle != nullptr) {
      pcap_close(handle);
      handle = nullptr;
    }
  }

 private:
  static constexpr Ipv4 kHost = {192, 168, 1, 102};
  static constexpr uint16_t kSourcePort = 2368;

  pcap_t* handle;
  pcap_dumper_t* dumper;
  std::size_t records = 0;
};

#endif  // TERVANE_DRIVER__TEST__CAPTURE_FILE_HPP_
