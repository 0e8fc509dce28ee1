// The diagnostics without ROS: the status a period's two readings give (levels, message and
// values), and the task that runs it once a period.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "packet_builder.hpp"
#include "tervane_driver/diagnostics.hpp"
#include "tervane_driver/periodic_task.hpp"

namespace dg = tervane_driver::diagnostics;
using dg::Level;
using namespace std::chrono_literals;

namespace {

dg::Settings liveSettings() {
  dg::Settings settings;
  settings.name = "tervane_node: KX3300";
  settings.hardware_id = "KX3300 192.168.1.200";
  settings.expected_packet_rate = 11111.0;
  settings.paced = true;
  settings.loss_counted = true;
  return settings;
}

// One second of a healthy device: the expected packets, ten clouds, device information.
dg::Sample healthySecond() {
  dg::Sample sample;
  sample.seconds = 1.0;
  sample.data_packets = 11111;
  sample.kernel_drops = 0;
  sample.clouds = 10;
  sample.device_info_packets = 1;
  sample.echo_code = 0x11;
  return sample;
}

dg::Sample start() {
  dg::Sample sample;
  sample.kernel_drops = 0;
  return sample;
}

std::string valueOf(const dg::Status& status, const std::string& key) {
  for (const dg::KeyValue& entry : status.values) {
    if (entry.key == key) {
      return entry.value;
    }
  }
  ADD_FAILURE() << "no value " << key;
  return "";
}

}  // namespace

// Each condition alone, over the first period after the start.
TEST(Diagnostics, LevelsAndMessagesOfOnePeriod) {
  struct Case {
    const char* name;
    void (*change)(dg::Settings&, dg::Sample&);
    Level level;
    const char* message;
  };
  const Case cases[] = {
      {"healthy", [](dg::Settings&, dg::Sample&) {}, Level::kOk,
       "11111 data packets/s, 10.0 clouds/s"},
      {"no data packets",
       [](dg::Settings&, dg::Sample& s) {
         s.data_packets = 0;
         s.clouds = 0;
       },
       Level::kError, "no data packets"},
      {"rate just at 90 %", [](dg::Settings&, dg::Sample& s) { s.data_packets = 10000; },
       Level::kOk, "10000 data packets/s, 10.0 clouds/s"},
      {"rate below 90 %", [](dg::Settings&, dg::Sample& s) { s.data_packets = 9000; }, Level::kWarn,
       "data packet rate low: 9000 of 11111 per second"},
      {"read_fast has no expected rate",
       [](dg::Settings& c, dg::Sample& s) {
         c.paced = false;
         s.data_packets = 500;
       },
       Level::kOk, "500 data packets/s, 10.0 clouds/s"},
      {"a few packets lost",
       [](dg::Settings&, dg::Sample& s) {
         s.data_packets = 11100;
         s.lost_packets = 11;
       },
       Level::kWarn, "11 data packets lost (0.10 %)"},
      {"1 % lost",
       [](dg::Settings&, dg::Sample& s) {
         s.data_packets = 10890;
         s.lost_packets = 110;
       },
       Level::kError, "110 data packets lost (1.00 %)"},
      {"loss not counted: the packet counter's total is not looked at",
       [](dg::Settings& c, dg::Sample& s) {
         c.loss_counted = false;
         s.lost_packets = 5000;
       },
       Level::kOk, "11111 data packets/s, 10.0 clouds/s"},
      {"kernel drops alone",
       [](dg::Settings& c, dg::Sample& s) {
         c.loss_counted = false;
         s.data_packets = 8000;
         s.kernel_drops = 3111;
       },
       Level::kError,
       "data packet rate low: 8000 of 11111 per second; 3111 data packets lost "
       "(28.00 %)"},
      {"kernel drops are gaps in the packet counter too: counted once",
       [](dg::Settings&, dg::Sample& s) {
         s.data_packets = 11000;
         s.lost_packets = 100;
         s.kernel_drops = 90;
       },
       Level::kWarn, "100 data packets lost (0.90 %)"},
      {"packets but no clouds", [](dg::Settings&, dg::Sample& s) { s.clouds = 0; }, Level::kError,
       "data packets but no clouds"},
      {"no device information yet",
       [](dg::Settings&, dg::Sample& s) {
         s.device_info_packets = 0;
         s.clouds = 0;
       },
       Level::kError, "data packets but no clouds; no device information yet"},
      {"a fault bit",
       [](dg::Settings&, dg::Sample& s) {
         s.fault_code = {0x01, 0x80, 0x00, 0x00};
       },
       Level::kError, "device reports a fault: byte 887 bit 0, byte 888 bit 7"},
      {"a fault bit reported before any device information is not looked at",
       [](dg::Settings&, dg::Sample& s) {
         s.device_info_packets = 0;
         s.fault_code = {0x00, 0x00, 0x00, 0x04};
       },
       Level::kWarn, "no device information yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dg::Settings settings = liveSettings();
    dg::Sample sample = healthySecond();
    c.change(settings, sample);
    dg::Monitor monitor(settings, start());
    const dg::Status status = monitor.update(sample);
    EXPECT_EQ(status.level, c.level);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.name, "tervane_node: KX3300");
    EXPECT_EQ(status.hardware_id, "KX3300 192.168.1.200");
  }
}

// Rates and losses are those of the period since the previous reading, not of the whole run.
TEST(Diagnostics, EachPeriodCountsWhatHappenedInIt) {
  dg::Monitor monitor(liveSettings(), start());
  dg::Sample sample = healthySecond();
  sample.lost_packets = 500;  // a bad first second
  sample.data_packets = 10611;
  EXPECT_EQ(monitor.update(sample).level, Level::kError);

  sample.seconds = 3.0;  // two seconds later, nothing more lost
  sample.data_packets += 22222;
  sample.clouds += 20;
  sample.device_info_packets = 3;
  const dg::Status healthy = monitor.update(sample);
  EXPECT_EQ(healthy.level, Level::kOk);
  EXPECT_EQ(healthy.message, "11111 data packets/s, 10.0 clouds/s");
  EXPECT_EQ(valueOf(healthy, "lost packets in the period"), "0");
  EXPECT_EQ(valueOf(healthy, "lost packets (packet counter)"), "500");
  EXPECT_EQ(valueOf(healthy, "data packets received"), "32833");

  // The kernel's 32-bit count wraps.
  sample.seconds = 4.0;
  sample.data_packets += 11111;
  sample.clouds += 10;
  sample.device_info_packets = 4;
  sample.kernel_drops = 4294967290;
  monitor.update(sample);
  sample.seconds = 5.0;
  sample.data_packets += 11100;
  sample.clouds += 10;
  sample.device_info_packets = 5;
  sample.kernel_drops = 5;
  sample.lost_packets = 511;
  const dg::Status wrapped = monitor.update(sample);
  EXPECT_EQ(valueOf(wrapped, "lost packets in the period"), "11");
  EXPECT_EQ(wrapped.message, "11 data packets lost (0.10 %)");
}

// Device information comes once a second; only a silence of three seconds is worth a warning.
TEST(Diagnostics, DeviceInformationThatStops) {
  dg::Monitor monitor(liveSettings(), start());
  dg::Sample sample = healthySecond();
  std::vector<Level> levels;
  for (int second = 1; second <= 5; ++second) {
    sample.seconds = second;
    sample.data_packets = 11111u * second;
    sample.clouds = 10u * second;
    sample.device_info_packets = 1;  // only the first
    const dg::Status status = monitor.update(sample);
    levels.push_back(status.level);
    if (second == 5) {
      EXPECT_EQ(status.message, "no device information for 4 s");
    }
  }
  EXPECT_EQ(levels,
            (std::vector<Level>{Level::kOk, Level::kOk, Level::kOk, Level::kWarn, Level::kWarn}));
}

TEST(Diagnostics, ValuesNameTheModesAndTheSources) {
  struct Case {
    const char* name;
    void (*change)(dg::Settings&, dg::Sample&);
    std::vector<std::pair<const char*, const char*>> values;
  };
  const Case cases[] = {
      {"live, single echo, corrected by the device, GPS",
       [](dg::Settings&, dg::Sample& s) {
         tervane_driver::testing::DeviceInfoBuilder info;
         info.deviceIp({192, 168, 1, 200}).set(887, {0x00, 0x00, 0x02, 0x81});
         info.set(44, {0});
         dg::readDeviceInfo(info.bytes.data(), s);
         s.kernel_drops = 42;
       },
       {{"echo mode", "single echo"},
        {"angle distortion correction", "by the device"},
        {"time stamps", "host clock"},
        {"device time source", "GPS"},
        {"frame-pair mode", "off"},
        {"fault code", "00000000 00000000 00000010 10000001"},
        {"fault", "byte 889 bit 1, byte 890 bit 7, byte 890 bit 0"},
        {"device address (device information)", "192.168.1.200"},
        {"kernel drops (SO_RXQ_OVFL)", "42"},
        {"expected data packets per second", "11111.0"},
        {"clouds per second", "10.0"},
        {"data packets per second", "11111.0"}}},
      {"device time, double echo, corrected by the driver, frame pairs, NTP",
       [](dg::Settings& c, dg::Sample& s) {
         c.time_synchronization = true;
         s.echo_code = 0x02;
         s.frame_pair_mode = true;
         s.time_source = 2;
       },
       {{"echo mode", "double echo"},
        {"angle distortion correction", "by the driver"},
        {"time stamps", "device time"},
        {"device time source", "NTP"},
        {"frame-pair mode", "on"},
        {"fault", "none"}}},
      {"PTP sources and an unknown one",
       [](dg::Settings&, dg::Sample& s) { s.time_source = 1; },
       {{"device time source", "PTP over layer 2"}}},
      {"PTP over UDP",
       [](dg::Settings&, dg::Sample& s) { s.time_source = 3; },
       {{"device time source", "PTP over UDP/IPv4"}}},
      {"unknown time source",
       [](dg::Settings&, dg::Sample& s) { s.time_source = 7; },
       {{"device time source", "unknown (code 7)"}}},
      {"replay with read_fast, loss not counted",
       [](dg::Settings& c, dg::Sample& s) {
         c.replay = true;
         c.paced = false;
         c.loss_counted = false;
         s.kernel_drops = -1;
       },
       {{"kernel drops (SO_RXQ_OVFL)", "none (capture replay)"},
        {"expected data packets per second", "not paced (read_fast)"},
        {"lost packets (packet counter)", "not counted (packet_loss is false)"}}},
      {"before the first data packet and device information",
       [](dg::Settings&, dg::Sample& s) {
         s = dg::Sample();
         s.seconds = 1.0;
       },
       {{"echo mode", "not known yet"},
        {"angle distortion correction", "not known yet"},
        {"fault code", "not received"},
        {"fault", "not received"},
        {"device time source", "not received"},
        {"device address (device information)", "not received"},
        {"kernel drops (SO_RXQ_OVFL)", "not available"},
        {"data packets per second", "0.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dg::Settings settings = liveSettings();
    dg::Sample sample = healthySecond();
    c.change(settings, sample);
    dg::Monitor monitor(settings, dg::Sample());
    const dg::Status status = monitor.update(sample);
    for (const auto& [key, value] : c.values) {
      EXPECT_EQ(valueOf(status, key), value) << key;
    }
  }
}

TEST(Diagnostics, NameAndHardwareIdentifyTheDriverAndTheSensor) {
  EXPECT_EQ(dg::statusName("/tervane_node"), "tervane_node: KX3300");
  EXPECT_EQ(dg::statusName("/front/tervane_node"), "front/tervane_node: KX3300");
  EXPECT_EQ(dg::hardwareId("192.168.1.201"), "KX3300 192.168.1.201");
  EXPECT_EQ(dg::hardwareId(""), "KX3300 any sender");
}

TEST(PeriodicTask, RunsEachPeriodUntilStoppedAndNotAfter) {
  std::atomic<int> runs{0};
  tervane_driver::PeriodicTask task(2ms, [&runs] { ++runs; });
  while (runs.load() < 3) {
    std::this_thread::sleep_for(1ms);
  }
  task.stop();
  const int stopped_at = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), stopped_at);
}

// A period far longer than any test: the stop must wake the wait, or this test never ends.
TEST(PeriodicTask, StopEndsTheWaitOfALongPeriod) {
  std::atomic<int> runs{0};
  {
    tervane_driver::PeriodicTask task(std::chrono::hours(1), [&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}
