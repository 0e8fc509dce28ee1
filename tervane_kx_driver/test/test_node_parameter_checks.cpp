#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "tervane_driver/config_command.hpp"
#include "tervane_driver/ipv4_address.hpp"
#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/parameter_checks.hpp"

namespace pc = tervane_driver::parameter_checks;
namespace cfg = tervane_driver::config;
namespace ipv4 = tervane_driver::ipv4;
namespace lt = tervane_driver::lookup_tables;

// The one reading of address text: four decimal parts, leading zeros read as decimal.
TEST(Ipv4Address, ParseAndCanonicalText) {
  struct Case {
    std::string text;
    const char* canonical;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.168.1.200", "192.168.1.200"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.001.200", "192.168.1.200"},
      {"010.000.000.001", "10.0.0.1"},  // decimal, not octal 8.0.0.1
      {"192.168.1.077", "192.168.1.77"},
      {"00.0.0.09", "0.0.0.9"},
      {"256.1.1.1", nullptr},
      {"1.1.1.256", nullptr},
      {"0256.1.1.1", nullptr},  // more than three digits, even with a leading zero
      {"1.2.3.0004", nullptr},
      {"192.168.1", nullptr},
      {"192.168.1.200.1", nullptr},
      {"192.168.1.", nullptr},
      {".192.168.1", nullptr},
      {"192..168.1", nullptr},
      {"", nullptr},
      {" 192.168.1.200", nullptr},
      {"192.168.1.200 ", nullptr},
      {"192.168.1.200\n", nullptr},
      {std::string("192.168.1.200\0", 14), nullptr},
      {"192.168.1.200 && udp", nullptr},
      {"localhost", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"-1.0.0.0", nullptr},
      {"+1.0.0.0", nullptr},
      {"1,2,3,4", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    const std::optional<ipv4::Octets> octets = ipv4::parse(c.text);
    ASSERT_EQ(octets.has_value(), c.canonical != nullptr);
    if (octets) {
      EXPECT_EQ(ipv4::canonical(*octets), c.canonical);
    }
  }
}

// device_ip takes what the services take, and empty (any sender); its users get the canonical
// text.
TEST(ParameterChecks, DeviceIp) {
  struct Case {
    const char* text;
    bool valid;
    const char* canonical;
  };
  const Case cases[] = {
      {"", true, ""},
      {"192.168.1.200", true, "192.168.1.200"},
      {"192.168.001.200", true, "192.168.1.200"},
      {"192.168.01.1", true, "192.168.1.1"},  // 1, as the device reads it (octal to inet_aton)
      {"0.0.0.0", true, "0.0.0.0"},
      {"127.0.0.1", true, "127.0.0.1"},
      {"256.1.1.1", false, "256.1.1.1"},
      {"192.168.1", false, "192.168.1"},
      {"1234.1.1.1", false, "1234.1.1.1"},
      {"192.168.1.200 && udp", false, "192.168.1.200 && udp"},
      {"localhost", false, "localhost"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidDeviceIp(c.text), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(pc::canonicalDeviceIp(c.text), c.canonical) << '"' << c.text << '"';
  }
}

// The services and the launch parameter accept exactly the same address texts.
TEST(ParameterChecks, DeviceIpAcceptsWhatTheServicesAccept) {
  std::mt19937 random(20240611);
  const std::string alphabet = "0123456789...25 a";
  int accepted = 0;
  for (int n = 0; n < 100000; ++n) {
    std::string text;
    for (std::size_t i = 0, length = random() % 18; i < length; ++i) {
      text += alphabet[random() % alphabet.size()];
    }
    accepted += cfg::isIpv4Text(text);
    ASSERT_EQ(pc::isValidDeviceIp(text), text.empty() || cfg::isIpv4Text(text)) << text;
  }
  EXPECT_GT(accepted, 50);
}

TEST(ParameterChecks, PacketRate) {
  struct Case {
    double value;
    bool valid;
  };
  const Case cases[] = {
      {11111.0, true},
      {1.0, true},
      {1e12, true},  // a period of 0 ns: as fast as it reads, as read_fast
      {std::numeric_limits<double>::max(), true},
      {0.999, false},
      {1e-300, false},
      {std::numeric_limits<double>::denorm_min(), false},
      {0.0, false},
      {-0.0, false},
      {-1.0, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {-std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      {-std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidPacketRate(c.value), c.valid) << c.value;
  }
}

TEST(ParameterChecks, Angle) {
  struct Case {
    int64_t value;
    bool valid;
  };
  const Case cases[] = {
      {-60, true},
      {60, true},
      {INT32_MIN, true},
      {INT32_MAX, true},
      {INT64_C(2147483648), false},
      {INT64_C(-2147483649), false},
      {INT64_C(4294967236), false},  // -60 once narrowed
      {INT64_MAX, false},
      {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidAngle(c.value), c.valid) << c.value;
  }
}

TEST(ParameterChecks, Port) {
  struct Case {
    int64_t value;
    bool valid;
  };
  const Case cases[] = {
      {0, true},          {1, true},      {2368, true}, {65535, true},
      {65536, false},     {70000, false}, {-1, false},  {INT64_C(4294969664), false},
      {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidPort(c.value), c.valid) << c.value;
  }
}

TEST(ParameterChecks, QosReliabilityAndDepth) {
  for (const char* text : {"reliable", "best_effort"}) {
    EXPECT_TRUE(pc::isValidReliability(text)) << text;
  }
  for (const char* text : {"", "best-effort", "besteffort", "Reliable", "RELIABLE", " reliable",
                           "reliable ", "system_default", "keep_last"}) {
    EXPECT_FALSE(pc::isValidReliability(text)) << '"' << text << '"';
  }
  struct Case {
    int64_t value;
    bool valid;
  };
  const Case cases[] = {{1, true},          {10, true},         {1000, true},
                        {0, false},         {-1, false},        {1001, false},
                        {INT64_MAX, false}, {INT64_MIN, false}, {INT64_C(4294967297), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidDepth(c.value), c.valid) << c.value;
  }
}

TEST(LookupTables, TrigEntryZeroIsExactAndTiltConstantsMatchTheDevice) {
  static std::array<double, 36000> cos_table, sin_table;
  lt::fillTrigTables(cos_table, sin_table);
  EXPECT_EQ(cos_table[0], 1.0);
  EXPECT_EQ(sin_table[0], 0.0);
  // (i / 100.0) * pi / 180.0 in that order: 90 degrees is not exactly pi/2.
  EXPECT_EQ(sin_table[9000], std::sin((9000 / 100.0) * 3.141592653589793 / 180.0));
  EXPECT_NE(cos_table[9000], 0.0);
  EXPECT_EQ(cos_table[35999], std::cos(359.99 * 3.141592653589793 / 180.0));

  std::array<double, 4> c{}, s{};
  lt::fillTiltTables(lt::kTiltDegrees, c, s);
  EXPECT_EQ(c[0], 0.9996573249567077);
  EXPECT_EQ(s[0], 0.026176949027711456);
  EXPECT_EQ(c[3], 0.9996573249567077);
  EXPECT_EQ(s[3], -0.026176949027711456);
  EXPECT_EQ(s[1], std::sin(-0.5 * 0.017453293));
  EXPECT_EQ(s[2], std::sin(0.5 * 0.017453293));

  std::array<double, 4> vc{}, vs{};
  lt::fillTiltTables(lt::kVariantTiltDegrees, vc, vs);
  EXPECT_EQ(vc[0], c[0]);
  EXPECT_EQ(vs[0], s[0]);
  EXPECT_EQ(vs[1], s[2]);
  EXPECT_EQ(vs[2], s[1]);
  EXPECT_EQ(vc[3], c[3]);
  EXPECT_EQ(vs[3], s[3]);
}
