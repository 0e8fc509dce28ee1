// The command packet, the request checks and the command datagram, without a node.
//
// Runs in a network namespace of its own (see CMakeLists.txt): the device stand-in binds port
// 2368 on 127.0.0.61, and the unreachable-destination case relies on the namespace having no
// route but loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "packet_builder.hpp"
#include "tervane_driver/config_command.hpp"
#include "udp_peer.hpp"

namespace cfg = tervane_driver::config;

namespace {

// A stored device-information packet with recognisable bytes everywhere.
cfg::CommandPacket storedPacket() {
  // The addresses and ports are fixed on top of the pattern because the field checks compare a new
  // value with the one stored in the other field. The pattern lets a stray write elsewhere show up
  // as a changed byte.
  return tervane_driver::testing::DeviceInfoBuilder()
      .pattern(7, 3)
      .deviceIp({192, 168, 1, 200})
      .destinationIp({192, 168, 1, 102})
      .ports(2368, 2369)
      .bytes;
}

// Every byte outside the given fields is unchanged.
void expectOnlyChanged(const cfg::CommandPacket& before, const cfg::CommandPacket& after,
                       std::initializer_list<std::pair<std::size_t, std::size_t>> fields) {
  // A field covers offset up to, but not including, offset + width: {28, 4} exempts bytes 28 to
  // 31. Exempt bytes are not looked at, so callers check the new values themselves.
  for (std::size_t i = 0; i < before.size(); ++i) {
    bool in_field = false;
    for (const auto& [offset, width] : fields) in_field |= i >= offset && i < offset + width;
    if (!in_field) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
}

// Shorthand for commands that change a single field.
void expectOnlyChanged(const cfg::CommandPacket& before, const cfg::CommandPacket& after,
                       std::size_t offset, std::size_t width) {
  expectOnlyChanged(before, after, {{offset, width}});
}

// A reference for the address pattern written without a regex engine: four groups of one to
// three digits with values up to 255, separated by single dots, nothing else.
bool referenceIpv4(const std::string& text) {
  // `pos` moves through the text once and is not set back; a group that cannot be read ends the
  // check at once.
  std::size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t digits = 0;
    int value = 0;
    // Four digits may be read so that a group that is too long is seen as such: "0001" gives
    // digits == 4 and is refused below. The limit also keeps `value` at 9999 at most, so a long
    // run of digits cannot overflow it.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
  }
  // Leftover characters make the text invalid. For "1.2.3.4.5" the fourth group ends at the last
  // dot, with two characters still unread.
  return pos == text.size();
}

}  // namespace

TEST(CommandHeader, WritesEightBytesAndNothingElse) {
  const cfg::CommandPacket stored = storedPacket();
  // Starting from a full copy of the stored packet lets the final comparison cover the bytes
  // behind the header too.
  cfg::CommandPacket command = stored;
  cfg::writeCommandHeader(command.data());
  const std::uint8_t expected[] = {0xAA, 0x00, 0xFF, 0x11, 0x22, 0x22, 0xAA, 0xAA};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(command[i], expected[i]) << "byte " << i;
  expectOnlyChanged(stored, command, 0, 8);
}

TEST(CommandHeader, StoredPacketMustStartA5FF005A) {
  struct Case {
    std::uint8_t b0, b1, b2, b3;
    bool usable;
  };
  // Four of the refused rows differ from the accepted header in one byte, one row for each
  // position, so a check that skipped a byte would fail here. The last row is the start of a
  // command packet, which must not pass as a device packet.
  const Case cases[] = {
      {0xA5, 0xFF, 0x00, 0x5A, true},  {0x00, 0xFF, 0x00, 0x5A, false},
      {0xA5, 0xFF, 0x00, 0x5B, false}, {0xA5, 0xFE, 0x00, 0x5A, false},
      {0xA5, 0xFF, 0x01, 0x5A, false}, {0xAA, 0x00, 0xFF, 0x11, false},
  };
  for (const Case& c : cases) {
    cfg::CommandPacket p = storedPacket();
    p[0] = c.b0;
    p[1] = c.b1;
    p[2] = c.b2;
    p[3] = c.b3;
    // The casts to int make the bytes print as hexadecimal numbers; a uint8_t would go to the
    // stream as a character.
    EXPECT_EQ(cfg::hasDeviceHeader(p.data()), c.usable)
        << std::hex << int(c.b0) << " " << int(c.b1) << " " << int(c.b2) << " " << int(c.b3);
  }
}

TEST(AddressText, Pattern) {
  struct Case {
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"240.0.0.1", true},
      {"239.255.255.255", true},
      {"224.0.0.1", true},
      {"192.168.1.200", true},
      {"192.168.001.200", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"01.02.03.004", true},
      {"192.168.1", false},
      {"256.1.1.1", false},
      {"1.1.1.256", false},
      {"300.1.1.1", false},
      {"192.168.1.2 ", false},
      {" 192.168.1.2", false},
      {"192.168.1.2\n", false},
      {"a.b.c.d", false},
      {"", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"0001.1.1.1", false},
      {"1.2.3.0004", false},
      {"+1.2.3.4", false},
      {"1.2.3.-4", false},
      {"1.2.3.4x", false},
      {"1,2,3,4", false},
      {std::string("1.2.3.4\0", 8), false},
      {std::string(100, '1'), false},
      {std::string(100000, '.'), false},
  };
  // The reference is held to the same table, so it has been tested itself before the random
  // comparison relies on it.
  for (const Case& c : cases) {
    EXPECT_EQ(cfg::isIpv4Text(c.text), c.matches) << '"' << c.text << '"';
    EXPECT_EQ(referenceIpv4(c.text), c.matches) << "reference, \"" << c.text << '"';
  }
}

// The regex, with its length shortcut, accepts exactly what the reference accepts, also for
// texts nobody thought of.
TEST(AddressText, PatternAgreesWithReferenceOnRandomTexts) {
  // A fixed seed, with plain modulo instead of a distribution class, gives the same texts with any
  // standard library, so a failure can be repeated.
  std::mt19937 random(20240607);
  // Dots, 2 and 5 appear more than once to make them likelier: a dot is 3 of 17 characters. With
  // equal shares, well-formed texts and groups near 255 would turn up less often.
  const std::string alphabet = "0123456789...25 a";
  int matched = 0;
  for (int n = 0; n < 200000; ++n) {
    // Lengths run from 0 to 17. The longest valid text has 15 characters, so empty and overlong
    // texts are part of the sample.
    const std::size_t length = random() % 18;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    const bool expected = referenceIpv4(text);
    matched += expected;
    // ASSERT stops at the first disagreement instead of reporting up to 200000 of them.
    ASSERT_EQ(cfg::isIpv4Text(text), expected) << '"' << text << '"';
  }
  EXPECT_GT(matched, 100);  // the sample really reached the accepted side
}

TEST(AddressText, SplitAndFormat) {
  EXPECT_EQ(cfg::splitIpv4("192.168.1.200"), (std::array<std::uint8_t, 4>{0xC0, 0xA8, 0x01, 0xC8}));
  // A group with leading zeros gives its plain value: 001 becomes 1, so the bytes equal those of
  // the text without zeros.
  EXPECT_EQ(cfg::splitIpv4("192.168.001.200"), (std::array<std::uint8_t, 4>{192, 168, 1, 200}));
  EXPECT_EQ(cfg::splitIpv4("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(cfg::splitIpv4("255.255.255.255"), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  const cfg::CommandPacket p = storedPacket();
  // These read back what the builder put into the stored packet, which ties the two offsets to the
  // fields the builder fills.
  EXPECT_EQ(cfg::addressText(p.data(), cfg::kDeviceIpOffset), "192.168.1.200");
  EXPECT_EQ(cfg::addressText(p.data(), cfg::kDestinationIpOffset), "192.168.1.102");
  cfg::CommandPacket zeros{};
  EXPECT_EQ(cfg::addressText(zeros.data(), 10), "0.0.0.0");
}

TEST(AddressField, DestinationChecks) {
  // Written into bytes 14-17 and compared with the device address 192.168.1.200 at 10-13.
  struct Case {
    std::string text;
    bool accepted;
    std::array<std::uint8_t, 4> bytes;
  };
  // The accepted rows sit at the edges of the refused ranges. A first group of 0, 127, 240 or 255
  // is refused, while 1, 126, 128, 224 and 239 pass. The last row fails for another reason: it is
  // the address stored in the other field.
  const Case cases[] = {
      {"192.168.1.102", true, {0xC0, 0xA8, 0x01, 0x66}},
      {"239.255.255.255", true, {239, 255, 255, 255}},
      {"224.0.0.1", true, {224, 0, 0, 1}},
      {"1.0.0.0", true, {1, 0, 0, 0}},
      {"126.255.255.255", true, {126, 255, 255, 255}},
      {"128.0.0.1", true, {128, 0, 0, 1}},
      {"192.168.001.200", true, {192, 168, 1, 200}},  // not the same text as 192.168.1.200
      {"0.1.2.3", false, {}},
      {"127.0.0.1", false, {}},
      {"240.0.0.1", false, {}},
      {"255.255.255.255", false, {}},
      {"192.168.1.200", false, {}},
  };
  for (const Case& c : cases) {
    const cfg::CommandPacket stored = storedPacket();
    cfg::CommandPacket command = stored;
    // Each text must pass the pattern first, so a refusal below can come from the value checks
    // alone.
    ASSERT_TRUE(cfg::isIpv4Text(c.text)) << c.text;
    // The first offset is the field to write, the second the field whose address the new one must
    // differ from.
    const bool accepted = cfg::writeAddressField(command.data(), cfg::kDestinationIpOffset,
                                                 cfg::kDeviceIpOffset, c.text);
    EXPECT_EQ(accepted, c.accepted) << c.text;
    if (accepted) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(command[14 + i], c.bytes[i]) << c.text;
      expectOnlyChanged(stored, command, 14, 4);
    } else {
      // A refusal must leave the whole packet untouched, not just the address field.
      EXPECT_EQ(command, stored) << c.text;
    }
  }
}

TEST(AddressField, DeviceAddressMayNotBeTheHostAddress) {
  const cfg::CommandPacket stored = storedPacket();
  cfg::CommandPacket command = stored;
  // Here the roles of the two offsets are swapped: the device field is written and the host field
  // is compared.
  EXPECT_FALSE(cfg::writeAddressField(command.data(), cfg::kDeviceIpOffset,
                                      cfg::kDestinationIpOffset, "192.168.1.102"));
  EXPECT_EQ(command, stored);
  // Its own current address is no obstacle: the comparison is with the host's.
  EXPECT_TRUE(cfg::writeAddressField(command.data(), cfg::kDeviceIpOffset,
                                     cfg::kDestinationIpOffset, "192.168.1.200"));
  // This goes into the same packet as the write before it, so the bytes checked below are those of
  // the last accepted address.
  EXPECT_TRUE(cfg::writeAddressField(command.data(), cfg::kDeviceIpOffset,
                                     cfg::kDestinationIpOffset, "10.1.2.3"));
  EXPECT_EQ(command[10], 10);
  EXPECT_EQ(command[11], 1);
  EXPECT_EQ(command[12], 2);
  EXPECT_EQ(command[13], 3);
  expectOnlyChanged(stored, command, 10, 4);
}

TEST(PortField, DataAndDevicePorts) {
  // The stored packet has data port 2368 and device-information port 2369.
  struct Case {
    // `offset` is the port being written and `other_offset` the port it must not equal.
    std::size_t offset, other_offset;
    std::int32_t port;
    bool accepted;
    std::uint8_t high, low;
  };
  const std::size_t data = cfg::kDataPortOffset, dev = cfg::kDevPortOffset;
  // Ports from 1025 to 65535 are accepted unless they equal the other port; repeating the field's
  // own port is fine. Bytes are written high first: 2370 is 0x0942, so 0x09 then 0x42. The row
  // 65536 + 2370 would turn into 2370 if cut to 16 bits, so the range has to be checked before
  // narrowing.
  const Case cases[] = {
      {data, dev, 1024, false, 0, 0},       {data, dev, 1025, true, 0x04, 0x01},
      {data, dev, 65535, true, 0xFF, 0xFF}, {data, dev, 65536, false, 0, 0},
      {data, dev, -1, false, 0, 0},         {data, dev, 0, false, 0, 0},
      {data, dev, 2369, false, 0, 0},       {data, dev, 2370, true, 0x09, 0x42},
      {data, dev, 2368, true, 0x09, 0x40},  {data, dev, INT32_MIN, false, 0, 0},
      {data, dev, INT32_MAX, false, 0, 0},  {data, dev, 65536 + 2370, false, 0, 0},
      {dev, data, 1024, false, 0, 0},       {dev, data, 1025, true, 0x04, 0x01},
      {dev, data, 65535, true, 0xFF, 0xFF}, {dev, data, 65536, false, 0, 0},
      {dev, data, -1, false, 0, 0},         {dev, data, 2368, false, 0, 0},
      {dev, data, 2369, true, 0x09, 0x41},  {dev, data, 2370, true, 0x09, 0x42},
  };
  for (const Case& c : cases) {
    const cfg::CommandPacket stored = storedPacket();
    cfg::CommandPacket command = stored;
    const bool accepted = cfg::writePortField(command.data(), c.offset, c.other_offset, c.port);
    EXPECT_EQ(accepted, c.accepted) << "offset " << c.offset << " port " << c.port;
    if (accepted) {
      EXPECT_EQ(command[c.offset], c.high) << c.port;
      EXPECT_EQ(command[c.offset + 1], c.low) << c.port;
      expectOnlyChanged(stored, command, c.offset, 2);
    } else {
      // As with addresses, a refused port leaves no trace in the packet.
      EXPECT_EQ(command, stored) << c.port;
    }
  }
}

TEST(TimeService, Modes) {
  struct Case {
    std::string mode, ntp_ip;
    cfg::TimeServiceResult result;
    std::string lower;
    std::uint8_t code;
  };
  using R = cfg::TimeServiceResult;
  // The address matters for ntp alone: "gps" with "garbage" is accepted. A trailing space makes a
  // mode unknown, because nothing is trimmed. In the refused rows the code 0 is a filler that is
  // not compared.
  const Case cases[] = {
      {"GPS", "", R::kAccepted, "gps", 0},
      {"Gps", "", R::kAccepted, "gps", 0},
      {"gps", "garbage", R::kAccepted, "gps", 0},
      {"PTP_L2", "10.0.0.1", R::kAccepted, "ptp_l2", 1},
      {"ntp", "10.0.0.1", R::kAccepted, "ntp", 2},
      {"NTP", "192.168.001.2", R::kAccepted, "ntp", 2},
      {"Ptp_UdpV4", "", R::kAccepted, "ptp_udpv4", 3},
      {"gps ", "", R::kUnknownMode, "gps ", 0},
      {"ptp", "", R::kUnknownMode, "ptp", 0},
      {"", "", R::kUnknownMode, "", 0},
      {"ntp", "", R::kBadNtpAddress, "ntp", 0},
      {"ntp", "10.0.0", R::kBadNtpAddress, "ntp", 0},
      {"ntp", "10.0.0.256", R::kBadNtpAddress, "ntp", 0},
  };
  for (const Case& c : cases) {
    // The mode is put into lower case before it is passed on, so writeTimeService gets the same
    // text for "GPS", "Gps" and "gps".
    const std::string lower = cfg::toLowerText(c.mode);
    EXPECT_EQ(lower, c.lower);
    const cfg::CommandPacket stored = storedPacket();
    cfg::CommandPacket command = stored;
    const R result = cfg::writeTimeService(command.data(), lower, c.ntp_ip);
    EXPECT_EQ(result, c.result) << '"' << c.mode << "\" \"" << c.ntp_ip << '"';
    // Rows that are refused end here; the packet contents are checked for accepted modes alone.
    if (result != R::kAccepted) continue;
    EXPECT_EQ(command[44], c.code) << c.mode;
    // ntp writes two fields, the mode byte and the four address bytes. With the other modes bytes
    // 28 to 31 must stay as stored, even when an address was given, as in the PTP_L2 row.
    if (lower == "ntp") {
      const auto a = cfg::splitIpv4(c.ntp_ip);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(command[28 + i], a[i]) << c.ntp_ip;
      expectOnlyChanged(stored, command, {{28, 4}, {44, 1}});
    } else {
      expectOnlyChanged(stored, command, 44, 1);
    }
  }
  // The loop takes its expected address from splitIpv4, so an error shared with that function
  // would stay hidden. Here the bytes are written out by hand.
  cfg::CommandPacket command = storedPacket();
  ASSERT_EQ(cfg::writeTimeService(command.data(), "ntp", "10.0.0.1"), R::kAccepted);
  EXPECT_EQ(command[28], 0x0A);
  EXPECT_EQ(command[29], 0x00);
  EXPECT_EQ(command[30], 0x00);
  EXPECT_EQ(command[31], 0x01);
}

TEST(OperatingModes, Values) {
  using Choice = std::optional<cfg::ModeChoice> (*)(std::int32_t);
  struct Case {
    const char* service;
    // A plain function pointer is enough, since the four choice functions have the same signature
    // and can share one table.
    Choice choice;
    std::int32_t value;
    bool accepted;
    std::uint8_t code;
    const char* text;
  };
  // Request values and packet codes are different things: frame rate 50 becomes code 1 and 25
  // becomes code 2, while the codes 1 and 2 are refused as requests. Likewise invalid_data 1
  // becomes 0xAA, and a request for 0xAA is refused.
  const Case cases[] = {
      {"frame_rate", cfg::frameRateChoice, 0, true, 0, "Standard frame rate"},
      {"frame_rate", cfg::frameRateChoice, 50, true, 1, "50 percent frame rate"},
      {"frame_rate", cfg::frameRateChoice, 25, true, 2, "25 percent frame rate"},
      {"frame_rate", cfg::frameRateChoice, 100, false, 0, ""},
      {"frame_rate", cfg::frameRateChoice, 1, false, 0, ""},
      {"frame_rate", cfg::frameRateChoice, 2, false, 0, ""},
      {"frame_rate", cfg::frameRateChoice, -25, false, 0, ""},
      {"invalid_data", cfg::invalidDataChoice, 0, true, 0x00, "send invalid data."},
      {"invalid_data", cfg::invalidDataChoice, 1, true, 0xAA, "do not send invalid data."},
      {"invalid_data", cfg::invalidDataChoice, 2, false, 0, ""},
      {"invalid_data", cfg::invalidDataChoice, 0xAA, false, 0, ""},
      {"standby_mode", cfg::standbyModeChoice, 0, true, 0, "is in normal mode."},
      {"standby_mode", cfg::standbyModeChoice, 1, true, 1, "is in standby mode."},
      {"standby_mode", cfg::standbyModeChoice, -1, false, 0, ""},
      {"standby_mode", cfg::standbyModeChoice, 2, false, 0, ""},
      {"angle", cfg::angleCorrectionChoice, 0, true, 0, "angle distortion correction off."},
      {"angle", cfg::angleCorrectionChoice, 1, true, 1, "angle distortion correction on."},
      {"angle", cfg::angleCorrectionChoice, 2, false, 0, ""},
      {"angle", cfg::angleCorrectionChoice, -128, false, 0, ""},
  };
  for (const Case& c : cases) {
    const auto choice = c.choice(c.value);
    // ASSERT, because the lines below read the choice: a wrongly empty one must stop the test
    // before it is dereferenced.
    ASSERT_EQ(choice.has_value(), c.accepted) << c.service << " " << c.value;
    if (!choice) continue;
    EXPECT_EQ(choice->code, c.code) << c.service << " " << c.value;
    // Compares the characters; a plain equality check on two C strings would compare pointers.
    EXPECT_STREQ(choice->text, c.text) << c.service << " " << c.value;
  }
}

namespace {

// Plays the device's command port on a loopback address.
class DeviceCommandPort {
 public:
  // A failed socket or bind is recorded instead of thrown, so a test must check bound() before it
  // relies on this port.
  explicit DeviceCommandPort(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cfg::kCommandPort);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The descriptor is tested first, so bind is skipped when there is no socket.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~DeviceCommandPort() {
    // Guards the case where the socket could not be opened and the descriptor is negative.
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram within `timeout_ms`, or nothing.
  std::vector<std::uint8_t> receive(int timeout_ms) {
    return udp_peer::nextDatagram(fd_, timeout_ms);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace

TEST(CommandDatagram, ArrivesWhole) {
  // The port is bound before anything is sent, because a datagram to an unbound port is lost. Once
  // bound, the socket keeps what arrives until receive() reads it.
  DeviceCommandPort device("127.0.0.61");
  ASSERT_TRUE(device.bound());
  cfg::CommandPacket command = storedPacket();
  cfg::writeCommandHeader(command.data());
  std::string error;
  ASSERT_TRUE(cfg::sendCommandDatagram("127.0.0.61", command.data(), command.size(), error))
      << error;
  const std::vector<std::uint8_t> got = device.receive(2000);
  // The size must be settled first: std::equal takes its length from `got`, and a longer datagram
  // would make it read past the end of the command.
  ASSERT_EQ(got.size(), 1206u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), command.begin()));
  EXPECT_TRUE(device.receive(100).empty());  // one datagram per command
}

TEST(CommandDatagram, UnparsableAddressIsReported) {
  const cfg::CommandPacket command = storedPacket();
  // The list has words, too few groups and a group out of range, plus an IPv6 loopback text, which
  // is a valid address but not an IPv4 one.
  for (const char* address : {"not-an-address", "192.168.1", "", "127.0.0.256", "::1"}) {
    std::string error;
    EXPECT_FALSE(cfg::sendCommandDatagram(address, command.data(), command.size(), error))
        << address;
    EXPECT_EQ(error, std::string("Can not send the lidar command: invalid lidar address \"") +
                         address + "\"");
  }
}

TEST(CommandDatagram, UnreachableAddressIsReported) {
  // Only where a datagram to 10.0.0.1 cannot leave the machine.
  if (!udp_peer::onlyLoopback()) GTEST_SKIP() << "not in a private network namespace";
  const cfg::CommandPacket command = storedPacket();
  std::string error;
  // With no route the system refuses the send at once. On a machine with a default route the same
  // send would succeed even if nobody listened, as UDP has no delivery report, hence the skip
  // above.
  EXPECT_FALSE(cfg::sendCommandDatagram("10.0.0.1", command.data(), command.size(), error));
  EXPECT_EQ(error, "Can not send the lidar command to 10.0.0.1: Network is unreachable");
}

TEST(CommandDatagram, OversizedDatagramIsReported) {
  // The send step reports the system's refusal as it is.
  std::vector<std::uint8_t> huge(70000, 0);
  std::string error;
  // An IPv4 UDP datagram can carry at most 65507 bytes, so 70000 is refused by the system before
  // anything leaves. The error text names the address and the system's reason.
  EXPECT_FALSE(cfg::sendCommandDatagram("127.0.0.61", huge.data(), huge.size(), error));
  EXPECT_EQ(error, "Can not send the lidar command to 127.0.0.61: Message too long");
}
