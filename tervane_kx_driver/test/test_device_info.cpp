#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "packet_builder.hpp"
#include "tervane_driver/device_info.hpp"

namespace di = tervane_driver::device_info;

namespace {

std::array<uint8_t, 1206> difopWith(std::size_t offset, std::initializer_list<uint8_t> bytes) {
  return tervane_driver::testing::DeviceInfoBuilder().set(offset, bytes).bytes;
}

}  // namespace

TEST(DeviceInfo, FaultCodeText) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0x01, 0x80, 0x00, 0xFF}, "00000001 10000000 00000000 11111111"},
      {{0x00, 0x00, 0x00, 0x00}, "00000000 00000000 00000000 00000000"},
      {{0xA5, 0x5A, 0x0F, 0xF0}, "10100101 01011010 00001111 11110000"},
  };
  for (const Case& c : cases) {
    auto packet = difopWith(887, {c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]});
    // The neighbours must not leak into the text.
    packet[886] = 0xFF;
    packet[891] = 0xFF;
    const std::string text = di::faultCodeText(packet.data());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 35u);
  }
}

TEST(DeviceInfo, VerticalScaleFromBytes1202And1203) {
  struct Case {
    uint8_t selector, fine;
    double scale;
  };
  const Case cases[] = {
      {0x00, 0x00, 0.0025}, {0x00, 0xFF, 0.0025}, {0x01, 0x1F, 0.01}, {0x01, 0x20, 0.0025},
      {0x01, 0xFF, 0.0025}, {0x02, 0x40, 0.01},   {0x02, 0x00, 0.01}, {0xFF, 0x20, 0.01},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(di::verticalAngleScale(c.selector, c.fine), c.scale)
        << int(c.selector) << " " << int(c.fine);
  }
}

TEST(DeviceInfo, EchoAndCorrectionCodes) {
  struct Case {
    uint8_t code;
    int echo;  // 0: refused
    const char* correction;
  };
  const Case cases[] = {
      {0x01, di::kSingleEcho, "Lidar angle distortion correction off"},
      {0x11, di::kSingleEcho, "Lidar angle distortion correction on"},
      {0x02, di::kDoubleEcho, "Lidar angle distortion correction off"},
      {0x12, di::kDoubleEcho, "Lidar angle distortion correction on"},
      {0x00, 0, nullptr},
      {0x03, 0, nullptr},
      {0x21, 0, nullptr},
      {0x13, 0, nullptr},
      {0x10, 0, nullptr},
      {0xFF, 0, nullptr},
  };
  for (const Case& c : cases) {
    const int echo = di::echoMode(c.code);
    const bool accepted = echo == di::kSingleEcho || echo == di::kDoubleEcho;
    EXPECT_EQ(accepted, c.echo != 0) << std::hex << int(c.code);
    EXPECT_EQ(di::isKnownEchoCode(c.code), c.echo != 0) << std::hex << int(c.code);
    if (accepted) {
      EXPECT_EQ(echo, c.echo) << std::hex << int(c.code);
      EXPECT_STREQ(di::correctionText(c.code), c.correction);
    }
  }
}

TEST(DeviceInfo, TimeSourceText) {
  struct Case {
    bool synchronization;
    uint8_t source;
    const char* text;
  };
  const Case cases[] = {
      {false, 0, "Lidar usage system time."},
      {false, 7, "Lidar usage system time."},
      {true, 0, "Lidar usage GPS time."},
      {true, 1, "Lidar usage PTP(L2) time."},
      {true, 2, "Lidar usage NTP time."},
      {true, 3, "Lidar usage PTP(UDPV4) time."},
      {true, 4, nullptr},
      {true, 7, nullptr},
  };
  for (const Case& c : cases) {
    const char* text = di::timeSourceText(c.synchronization, c.source);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << int(c.source);
    } else {
      EXPECT_STREQ(text, c.text);
    }
  }
}

TEST(DeviceInfo, HeaderGateWordAndFramePairMarker) {
  struct HeaderCase {
    std::array<uint8_t, 4> head;
    bool accepted;
  };
  const HeaderCase headers[] = {
      {{0xA5, 0xFF, 0x00, 0x5A}, true},  {{0x00, 0xFF, 0x00, 0x5A}, true},
      {{0x5A, 0xFF, 0x00, 0x5A}, false}, {{0xA5, 0xFE, 0x00, 0x5A}, false},
      {{0xA5, 0xFF, 0x01, 0x5A}, false}, {{0xA5, 0xFF, 0x00, 0xA5}, false},
  };
  for (const HeaderCase& c : headers) {
    std::array<uint8_t, 1206> packet{};
    std::memcpy(packet.data(), c.head.data(), 4);
    EXPECT_EQ(di::hasDifopHeader(packet.data()), c.accepted) << std::hex << int(c.head[0]);
  }

  EXPECT_EQ(di::gateWord(difopWith(184, {0x12, 0x34}).data()), 0x1234);
  EXPECT_EQ(di::gateWord(difopWith(184, {0xFF, 0xFF}).data()), 65535);
  EXPECT_EQ(di::gateWord(difopWith(184, {0x00, 0x00}).data()), 0);

  EXPECT_TRUE(di::marksFramePair(difopWith(231, {0x40}).data()));
  EXPECT_TRUE(di::marksFramePair(difopWith(231, {0x41}).data()));
  EXPECT_FALSE(di::marksFramePair(difopWith(231, {0x42}).data()));
  EXPECT_FALSE(di::marksFramePair(difopWith(231, {0x00}).data()));
}

TEST(DeviceInfo, VariantSwitchCondition) {
  struct Case {
    bool pending;
    int32_t gate;
    uint8_t marker;
    bool applies;
  };
  const Case cases[] = {
      {true, -1, 0xC0, true},  // before any device-information packet
      {true, 0x0102, 0xC0, true},
      {true, 0, 0xC0, false},    // an accepted packet with a zero gate word
      {false, -1, 0xC0, false},  // already applied
      {true, -1, 0xC1, false},
      {true, -1, 0x00, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(di::appliesVariantSwitch(c.pending, c.gate, c.marker), c.applies)
        << c.pending << " " << c.gate << " " << int(c.marker);
  }
}

// What the device-information packets in turn report of frame pairs (1 for 0x40 or 0x41), and
// the mode after each: the first report counts at once, a later change once it is reported twice
// in a row, so a single garbled packet changes nothing in either direction.
TEST(DeviceInfo, FramePairModeFollowsAChangeReportedTwiceInARow) {
  struct Case {
    const char* name;
    std::vector<int> reports;
    std::vector<int> modes;
  };
  const Case cases[] = {
      {"pairs from the first packet", {1, 1, 1}, {1, 1, 1}},
      {"no pairs from the first packet", {0, 0}, {0, 0}},
      {"one garbled packet among plain ones", {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}},
      {"one garbled packet among pair ones", {1, 1, 0, 1}, {1, 1, 1, 1}},
      {"garbled packets one apart", {0, 1, 0, 1, 0}, {0, 0, 0, 0, 0}},
      {"pairs switched on", {0, 0, 1, 1, 1}, {0, 0, 0, 1, 1}},
      {"pairs switched off", {1, 0, 0, 0}, {1, 1, 0, 0}},
      {"on and off again", {0, 1, 1, 0, 0, 1}, {0, 0, 1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool mode = false;  // as the node starts
    int32_t previous = -1;
    std::vector<int> modes;
    for (const int report : c.reports) {
      mode = di::framePairMode(mode, previous, report != 0);
      previous = report;
      modes.push_back(mode ? 1 : 0);
    }
    EXPECT_EQ(modes, c.modes);
  }
}

TEST(DeviceInfo, VariantReportedByADataPacket) {
  struct Case {
    bool variant;  // the node's geometry
    int32_t gate;
    uint8_t marker;
    bool reported;
  };
  const Case cases[] = {
      {false, 0x0102, 0xC0, true},  {false, -1, 0xC0, true},
      {false, 0, 0xC0, false},  // held back as at start-up
      {false, 0x0102, 0x00, false}, {true, 0x0102, 0xC0, true},
      {true, 0, 0xC0, true},  // a switch made stays while the packets carry the marker
      {true, 0x0102, 0x00, false},  {true, -1, 0xC1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(di::reportsVariant(c.variant, c.gate, c.marker), c.reported)
        << c.variant << " " << c.gate << " " << int(c.marker);
  }
}
