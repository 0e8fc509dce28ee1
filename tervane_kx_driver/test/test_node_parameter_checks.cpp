#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "tervane_driver/lookup_tables.hpp"
#include "tervane_driver/parameter_checks.hpp"

namespace pc = tervane_driver::parameter_checks;
namespace lt = tervane_driver::lookup_tables;

TEST(ParameterChecks, DeviceIp) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"192.168.1.200", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"127.0.0.1", true},
      {"256.1.1.1", false},
      {"192.168.1", false},
      {"192.168.1.200.1", false},
      {"192.168.1.", false},
      {".192.168.1", false},
      {"192..168.1", false},
      {"192.168.01.1", false},  // octal to the C parsers
      {"1234.1.1.1", false},
      {" 192.168.1.200", false},
      {"192.168.1.200 ", false},
      {"192.168.1.200 && udp", false},
      {"localhost", false},
      {"0x7f.0.0.1", false},
      {"-1.0.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pc::isValidDeviceIp(c.text), c.valid) << '"' << c.text << '"';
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
