// The bundled capture made at build time: what it holds, that tcpdump reads it, and that the
// simulator makes it again byte for byte.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"

#ifndef TERVANE_SAMPLE_CAPTURE
#error "TERVANE_SAMPLE_CAPTURE must name the bundled capture"
#endif

using namespace std::chrono_literals;

namespace {

// A path that cannot be opened gives an empty vector and no error, so a caller has to rule out
// emptiness before it trusts a comparison.
std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SampleCapture, HoldsThreeSecondsOfTheDevice) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(TERVANE_SAMPLE_CAPTURE, err);
  ASSERT_NE(h, nullptr) << err;
  bpf_program data_filter{}, info_filter{};
  ASSERT_EQ(pcap_compile(h, &data_filter, "src host 192.168.1.200 && udp dst port 2368", 1,
                         PCAP_NETMASK_UNKNOWN),
            0);
  ASSERT_EQ(pcap_compile(h, &info_filter, "src host 192.168.1.200 && udp dst port 2369", 1,
                         PCAP_NETMASK_UNKNOWN),
            0);
  pcap_pkthdr* hdr = nullptr;
  const u_char* d = nullptr;
  size_t data = 0, info = 0, markers = 0, other = 0;
  double first = -1, last = 0;
  while (pcap_next_ex(h, &hdr, &d) == 1) {
    // 1248 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header, 42 in all, plus the 1206-byte
    // payload. It is an ASSERT because the reads below go up to p[1205], the last captured byte.
    ASSERT_EQ(hdr->caplen, 1248u);
    const double t = hdr->ts.tv_sec + hdr->ts.tv_usec * 1e-6;
    if (first < 0) first = t;
    last = t;
    const u_char* p = d + 42;
    if (pcap_offline_filter(&data_filter, hdr, d)) {
      ++data;
      EXPECT_EQ(p[1205], 0x01) << "single echo, correction by the driver";
      EXPECT_EQ(p[1204], 0x00) << "not the variant";
      // The last record starts at 8 * 148 = 1184, so the marker search ends at byte 1187 of the
      // payload.
      for (int n = 0; n < 149; ++n) {
        const u_char* r = p + 8 * n;
        if (r[0] == 0xFF && r[1] == 0xAA && r[2] == 0xBB && r[3] == 0xCC) ++markers;
      }
    } else if (pcap_offline_filter(&info_filter, hdr, d)) {
      ++info;
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[1], 0xFF);
      EXPECT_EQ(p[2], 0x00);
      EXPECT_EQ(p[3], 0x5A);
    } else {
      ++other;
    }
  }
  pcap_freecode(&data_filter);
  pcap_freecode(&info_filter);
  pcap_close(h);
  // 33333 packets in three seconds is 11111 per second, the rate the live test expects too.
  EXPECT_EQ(data, 33333u);
  EXPECT_EQ(info, 3u);
  EXPECT_EQ(other, 0u);
  EXPECT_GE(markers, 29u);
  EXPECT_LE(markers, 31u);
  EXPECT_NEAR(last - first, 3.0, 0.01);
}

TEST(SampleCapture, TcpdumpReadsIt) {
  if (access("/usr/bin/tcpdump", X_OK) != 0) GTEST_SKIP() << "tcpdump is not installed";
  ChildProcess dump({"/usr/bin/tcpdump", "-nn", "-r", TERVANE_SAMPLE_CAPTURE, "-c", "3"});
  ASSERT_EQ(dump.waitForExit(30s), 0) << dump.output();
  // With -c 3 tcpdump stops after three packets, so both kinds of packet must appear among the
  // first three.
  EXPECT_NE(dump.output().find("192.168.1.200.2369 > 192.168.1.102.2369: UDP, length 1206"),
            std::string::npos)
      << dump.output();
  EXPECT_NE(dump.output().find("192.168.1.200.2368 > 192.168.1.102.2368: UDP, length 1206"),
            std::string::npos)
      << dump.output();
}

TEST(SampleCapture, IsMadeAgainByteForByte) {
  char path[] = "/tmp/test_simulator_capture_XXXXXX.pcap";
  // mkstemps fills in the X's in place, so path must be a writable array; 5 is the length of
  // ".pcap", which it leaves alone.
  const int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  // The bytes can only match if these options, the seed included, are the ones the bundled capture
  // was made with.
  ChildProcess sim({TERVANE_KX_SIMULATOR, "--pcap", path, "--duration", "3", "--seed", "1",
                    "--echo", "single", "--correction", "off"});
  ASSERT_EQ(sim.waitForExit(60s), 0) << sim.output();
  const auto again = readFile(path);
  const auto bundled = readFile(TERVANE_SAMPLE_CAPTURE);
  std::remove(path);
  // Two empty vectors would compare equal, so an unreadable bundled file has to fail here.
  ASSERT_FALSE(bundled.empty());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both captures;
  // only the sizes are shown.
  EXPECT_TRUE(again == bundled) << "sizes " << again.size() << " and " << bundled.size();
}
