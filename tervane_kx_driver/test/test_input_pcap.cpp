// Capture replay on small files written by the tests themselves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pcap_records.hpp"
#include "tervane_driver/batch_pacer.hpp"
#include "tervane_driver/pcap_replay.hpp"
#include "tervane_driver/run_flag.hpp"

namespace {

using tervane_driver::PcapReplay;
using Packet = std::array<uint8_t, PcapReplay::kPacketSize>;

constexpr const char* kDevice = "192.168.1.200";
constexpr const char* kOther = "192.168.1.77";

// Records 1 and 4 are the device's data packets, 2 its device-information
// packet, 3 a data packet from another host.
std::vector<pcap_records::Record> mixedRecords() {
  return {
      {kDevice, 2368, pcap_records::payload(1)},
      {kDevice, 2369, pcap_records::payload(2)},
      {kOther, 2368, pcap_records::payload(3)},
      {kDevice, 2368, pcap_records::payload(4), 0, 6699},
  };
}

class PcapReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tervane_pcap_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    tervane_driver::flag = 1;
  }
  void TearDown() override {
    tervane_driver::flag = 1;
    std::filesystem::remove_all(dir);
  }

  std::string writeFile(const std::vector<pcap_records::Record>& records,
                        const std::string& name = "capture.pcap") {
    const std::string path = dir + "/" + name;
    pcap_records::write(path, records);
    return path;
  }

  std::unique_ptr<PcapReplay> open(const std::string& path, uint16_t port,
                                   const std::string& device_ip, PcapReplay::Options options = {}) {
    PcapReplay::Hooks hooks;
    hooks.pace = [this]() {
      ++pace_calls;
      if (on_pace) {
        on_pace();
      }
    };
    hooks.pause = [this](std::chrono::microseconds delay) { pauses.push_back(delay.count()); };
    return std::make_unique<PcapReplay>(port, device_ip, path, options, hooks, log);
  }

  // Tags (byte 0) of what the replay delivers until it returns -1, at most `limit`.
  std::vector<int> drain(PcapReplay& replay, std::size_t limit = 20) {
    std::vector<int> tags;
    Packet packet{};
    while (tags.size() < limit && replay.next(packet.data()) == 0) {
      EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.end()),
                pcap_records::payload(packet[0]))
          << "record " << int(packet[0]) << " not delivered whole";
      tags.push_back(packet[0]);
    }
    return tags;
  }

  int count(const std::string& text) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
  }

  // Keeps the replay's warnings, in order.
  struct KeptWarnings : tervane_driver::LogSink {
    explicit KeptWarnings(std::vector<std::string>& kept) : kept(kept) {}
    void warning(const std::string& text) override { kept.push_back(text); }
    std::vector<std::string>& kept;
  };

  std::string dir;
  std::vector<std::string> messages;
  KeptWarnings log{messages};
  std::vector<long long> pauses;
  int pace_calls = 0;
  std::function<void()> on_pace;
};

struct SelectionCase {
  const char* name;
  uint16_t port;
  const char* device_ip;
  std::vector<int> delivered;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class PcapSelectionTest : public PcapReplayTest,
                          public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(PcapSelectionTest, DeliversTheRecordsOfItsPortFromTheDevice) {
  const SelectionCase& c = GetParam();
  PcapReplay::Options once;
  once.read_once = true;
  auto replay = open(writeFile(mixedRecords()), c.port, c.device_ip, once);
  EXPECT_EQ(drain(*replay), c.delivered);
  EXPECT_EQ(count("end of file reached -- done reading."), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Filter, PcapSelectionTest,
    ::testing::Values(SelectionCase{"DataPort", 2368, kDevice, {1, 4}},
                      SelectionCase{"DeviceInformationPort", 2369, kDevice, {2}},
                      SelectionCase{"OtherHost", 2368, kOther, {3}},
                      // Every part is decimal, as the device reads it: 077 is 77, not octal 63.
                      SelectionCase{"LeadingZeros", 2368, "192.168.001.200", {1, 4}},
                      SelectionCase{"LeadingZerosAreDecimal", 2368, "192.168.001.077", {3}},
                      // Without a device address nothing is filtered, not even by port.
                      SelectionCase{"AnyHostDataPort", 2368, "", {1, 2, 3, 4}},
                      SelectionCase{"AnyHostDeviceInformationPort", 2369, "", {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcapReplayTest, ConstructionAnnouncesItsOptionsThenTheFile) {
  const std::string path = writeFile(mixedRecords());
  struct Case {
    PcapReplay::Options options;
    std::vector<std::string> expected;
  };
  const std::string opening = "Opening PCAP file " + path;
  const std::vector<Case> cases = {
      {{}, {opening}},
      {{true, false, 0.0}, {"Read input file only once.", opening}},
      {{false, true, -1.0}, {"Read input file as quickly as possible.", opening}},
      {{true, true, 1.25},
       {"Read input file only once.", "Read input file as quickly as possible.",
        "Delay 1.250 seconds before repeating input file.", opening}},
  };
  for (const Case& c : cases) {
    messages.clear();
    auto replay = open(path, 2368, kDevice, c.options);
    EXPECT_EQ(messages, c.expected);
  }
}

TEST_F(PcapReplayTest, EndOfFileWithReadOnceEndsTheReplayForGood) {
  PcapReplay::Options once;
  once.read_once = true;
  auto replay = open(writeFile(mixedRecords()), 2369, kDevice, once);
  Packet packet{};
  ASSERT_EQ(replay->next(packet.data()), 0);
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(replay->next(packet.data()), -1);
    EXPECT_EQ(count("end of file reached -- done reading."), call);
  }
  EXPECT_EQ(count("replaying tervane dump file"), 0);
}

TEST_F(PcapReplayTest, EndOfFileStartsTheFileAgainWithinTheSameCall) {
  struct Case {
    double repeat_delay;
    long long pause_us;  // 0: no pause
  };
  const std::vector<Case> cases = {{0.0, 0}, {0.5, 500000}, {0.25, 250000}, {-2.0, 0}};
  const std::string path = writeFile(mixedRecords());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeat_delay);
    messages.clear();
    pauses.clear();
    PcapReplay::Options options;
    options.repeat_delay = c.repeat_delay;
    auto replay = open(path, 2368, kDevice, options);
    messages.clear();
    EXPECT_EQ(drain(*replay, 5), (std::vector<int>{1, 4, 1, 4, 1}));

    std::vector<std::string> expected;
    char delaying[80];
    std::snprintf(delaying, sizeof(delaying), "end of file reached -- delaying %.3f seconds.",
                  c.repeat_delay);
    for (int replay_count = 0; replay_count < 2; ++replay_count) {
      if (c.pause_us != 0) {
        expected.push_back(delaying);
      }
      expected.push_back("replaying tervane dump file");
    }
    EXPECT_EQ(messages, expected);
    const std::vector<long long> expected_pauses =
        c.pause_us != 0 ? std::vector<long long>{c.pause_us, c.pause_us} : std::vector<long long>{};
    EXPECT_EQ(pauses, expected_pauses);
  }
}

// libpcap has no text for the end of a file; the message says that nothing in it was for
// this source.
TEST_F(PcapReplayTest, FileWithoutMatchingRecordsFailsEveryCall) {
  struct Case {
    const char* name;
    std::vector<pcap_records::Record> records;
    uint16_t port;
    const char* device_ip;
    std::string message;
  };
  const Case cases[] = {
      {"no record of the port", mixedRecords(), 2370, kDevice,
       "Error -2 reading tervane packet: no record matched \"src host 192.168.1.200 && udp dst "
       "port 2370\""},
      {"no record of the device", mixedRecords(), 2368, "192.168.001.099",
       "Error -2 reading tervane packet: no record matched \"src host 192.168.1.99 && udp dst "
       "port 2368\""},
      {"no record at all",
       {},
       2368,
       "",
       "Error -2 reading tervane packet: no record matched (the file holds no whole record)"},
      {"only short records",
       {{kDevice, 2368, pcap_records::payload(1), 100}},
       2368,
       "",
       "Error -2 reading tervane packet: no record matched (the file holds no whole record)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto replay = open(writeFile(c.records), c.port, c.device_ip);
    Packet packet{};
    packet.fill(0xEE);
    for (int call = 1; call <= 3; ++call) {
      messages.clear();
      EXPECT_EQ(replay->next(packet.data()), -1);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), c.message);
    }
    Packet untouched{};
    untouched.fill(0xEE);
    EXPECT_EQ(packet, untouched);
  }
}

// A record longer than libpcap allows for Ethernet (262144 bytes) is a read
// error that leaves libpcap's position just past its record header. The bytes
// there are not records: here they hide one, record 5, that must never come out.
TEST_F(PcapReplayTest, AReadErrorEndsTheFileForEveryLaterCall) {
  const std::string path = dir + "/damaged.pcap";
  const auto writeDamaged = [&path](bool good_record_first) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    pcap_pkthdr header{};
    if (good_record_first) {
      const std::vector<uint8_t> first =
          pcap_records::frame({kDevice, 2368, pcap_records::payload(1)});
      header.caplen = header.len = static_cast<uint32_t>(first.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &header, first.data());
    }
    const std::vector<uint8_t> hidden =
        pcap_records::frame({kDevice, 2368, pcap_records::payload(5)});
    const uint32_t hidden_header[4] = {0, 0, static_cast<uint32_t>(hidden.size()),
                                       static_cast<uint32_t>(hidden.size())};
    std::vector<uint8_t> oversized(300000);
    std::memcpy(oversized.data(), hidden_header, sizeof(hidden_header));
    std::memcpy(oversized.data() + sizeof(hidden_header), hidden.data(), hidden.size());
    header.caplen = header.len = static_cast<uint32_t>(oversized.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, oversized.data());
    pcap_dump_close(dumper);
    pcap_close(dead);
  };
  struct Case {
    const char* name;
    bool good_record_first;
    bool read_once;
    std::vector<int> delivered;  // in six calls
    const char* message;         // of each failing call, up to the error text
  };
  const Case cases[] = {
      {"NothingDelivered", false, false, {}, "Error -1 reading tervane packet: "},
      {"ReadOnce", true, true, {1}, "end of file reached -- done reading."},
      // As at the end of the file, the replay starts again from the first record.
      {"Repeat", true, false, {1, 1, 1, 1, 1, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDamaged(c.good_record_first);
    PcapReplay::Options options;
    options.read_once = c.read_once;
    auto replay = open(path, 2368, kDevice, options);
    messages.clear();
    std::vector<int> delivered;
    Packet packet{};
    for (int call = 0; call < 6; ++call) {
      packet.fill(0xEE);
      messages.clear();
      if (replay->next(packet.data()) == 0) {
        delivered.push_back(packet[0]);
        continue;
      }
      EXPECT_TRUE(std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0xEE; }));
      ASSERT_EQ(messages.size(), 1u);
      ASSERT_NE(c.message, nullptr);
      EXPECT_EQ(messages[0].rfind(c.message, 0), 0u) << messages[0];
    }
    EXPECT_EQ(delivered, c.delivered);
  }
}

// libpcap's reason follows the fixed text.
TEST_F(PcapReplayTest, UnreadableFileGivesASourceThatDeliversNothing) {
  const std::string garbage = dir + "/notes.txt";
  std::ofstream(garbage) << "not a capture\n";
  const std::string empty = dir + "/empty.pcap";
  std::ofstream{empty};
  const std::string directory = dir + "/captures";
  std::filesystem::create_directory(directory);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir + "/missing.pcap", dir + "/missing.pcap: No such file or directory"},
      {garbage, "unknown file format"},
      {empty, "truncated dump file; tried to read 4 file header bytes, only got 0"},
      {directory, "error reading dump file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    messages.clear();
    auto replay = open(c.path, 2368, kDevice);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"Opening PCAP file " + c.path,
                                        "Error opening tervane socket dump file. " + c.reason}));
    Packet packet{};
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(replay->next(packet.data()), -1);
    }
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(pace_calls, 0);
  }
}

TEST_F(PcapReplayTest, FileGoneBeforeTheReplayEndsTheSource) {
  const std::string path = writeFile(mixedRecords());
  auto replay = open(path, 2368, kDevice);
  Packet packet{};
  ASSERT_EQ(replay->next(packet.data()), 0);
  std::filesystem::remove(path);
  messages.clear();
  // The open capture still holds the second record; the replay cannot reopen the file.
  EXPECT_EQ(replay->next(packet.data()), 0);
  EXPECT_EQ(packet[0], 4);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(replay->next(packet.data()), -1);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"replaying tervane dump file",
                                                "Error opening tervane socket dump file. " + path +
                                                    ": No such file or directory"}));
}

TEST_F(PcapReplayTest, DeviceAddressThatIsNotDottedIpv4NeverReachesTheFilter) {
  const std::string path = writeFile(mixedRecords());
  for (const char* device_ip : {"localhost", "192.168.1", "192.168.1.200 or udp"}) {
    SCOPED_TRACE(device_ip);
    messages.clear();
    auto replay = open(path, 2368, device_ip);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], std::string("Cannot filter tervane packets: device address ") +
                               device_ip + " is not a dotted IPv4 address.");
    Packet packet{};
    EXPECT_EQ(replay->next(packet.data()), -1);
  }
}

// A link type libpcap cannot filter matters only to a source that filters.
TEST_F(PcapReplayTest, LinkTypeWithoutFilteringIsReplayedWhenNothingIsFiltered) {
  const std::string path = dir + "/user_link.pcap";
  pcap_records::write(path, mixedRecords(), DLT_USER0);
  struct Case {
    const char* device_ip;
    std::vector<int> delivered;
    std::vector<std::string> messages;  // after the opening line
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4}, {"end of file reached -- done reading."}},
      {kDevice,
       {},
       {"Cannot compile tervane packet filter \"src host 192.168.1.200 && udp dst port 2368\": "
        "DLT 147 link-layer type filtering not implemented"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_ip);
    messages.clear();
    PcapReplay::Options once;
    once.read_once = true;
    auto replay = open(path, 2368, c.device_ip, once);
    EXPECT_EQ(drain(*replay), c.delivered);
    std::vector<std::string> expected = {"Read input file only once.", "Opening PCAP file " + path};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(messages, expected);
  }
}

TEST_F(PcapReplayTest, ShortRecordsAreSkippedWithOneWarning) {
  std::vector<pcap_records::Record> records = {
      {kDevice, 2368, pcap_records::payload(1), 100},
      {kDevice, 2368, pcap_records::payload(2), PcapReplay::kRecordSize - 1},
      {kDevice, 2368, pcap_records::payload(3, 1205)},
      {kDevice, 2368, pcap_records::payload(4)},
      {kDevice, 2368, pcap_records::payload(5, 1400)},
  };
  const std::string path = writeFile(records);
  auto replay = open(path, 2368, kDevice);
  messages.clear();
  std::vector<int> tags;
  Packet packet{};
  for (int call = 0; call < 4; ++call) {
    ASSERT_EQ(replay->next(packet.data()), 0);
    tags.push_back(packet[0]);
    // A longer payload is cut to its first 1206 bytes.
    const std::vector<uint8_t> whole = pcap_records::payload(packet[0], 1400);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), whole.begin()));
  }
  EXPECT_EQ(tags, (std::vector<int>{4, 5, 4, 5}));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Skipping records shorter than 1248 captured bytes in " + path + ".",
                          "replaying tervane dump file"}));
  EXPECT_EQ(pace_calls, 4);
}

TEST_F(PcapReplayTest, OnlyDeliveredRecordsArePaced) {
  const std::string path = writeFile(mixedRecords());
  for (bool read_fast : {false, true}) {
    SCOPED_TRACE(read_fast);
    pace_calls = 0;
    PcapReplay::Options options;
    options.read_once = true;
    options.read_fast = read_fast;
    auto replay = open(path, 2368, kDevice, options);
    EXPECT_EQ(drain(*replay), (std::vector<int>{1, 4}));
    EXPECT_EQ(pace_calls, read_fast ? 0 : 2);
  }
}

TEST_F(PcapReplayTest, NothingIsDeliveredOnceTheRunFlagIsCleared) {
  const std::string path = writeFile(mixedRecords());
  Packet untouched{};
  untouched.fill(0xEE);
  struct Case {
    const char* name;
    bool clear_before;
    bool clear_while_pacing;
    int pace_calls;
  };
  for (const Case& c : {Case{"before the call", true, false, 0},
                        Case{"while waiting for the delivery", false, true, 1}}) {
    SCOPED_TRACE(c.name);
    tervane_driver::flag = 1;
    pace_calls = 0;
    on_pace = [&c]() {
      if (c.clear_while_pacing) {
        tervane_driver::flag = 0;
      }
    };
    auto replay = open(path, 2368, kDevice);
    if (c.clear_before) {
      tervane_driver::flag = 0;
    }
    Packet packet = untouched;
    EXPECT_EQ(replay->next(packet.data()), -1);
    EXPECT_EQ(replay->next(packet.data()), -1);
    EXPECT_EQ(packet, untouched);
    EXPECT_EQ(pace_calls, c.pace_calls);
  }
}

// The rotation speed message is once per process, so this runs in a child
// process of its own (the threadsafe death-test style starts a fresh one).
TEST_F(PcapReplayTest, RotationSpeedIsReportedOncePerProcess) {
  std::vector<uint8_t> info_1200 = pcap_records::payload(10);
  std::vector<uint8_t> info_600 = pcap_records::payload(11);
  for (auto* info : {&info_1200, &info_600}) {
    const auto& header = tervane_driver::protocol::kDeviceInfoHeader;
    std::copy(header.begin(), header.end(), info->begin());
  }
  info_1200[8] = 0x04;
  info_1200[9] = 0xB0;
  info_600[8] = 0x02;
  info_600[9] = 0x58;
  const std::string path = writeFile({{kDevice, 2368, pcap_records::payload(1)},
                                      {kDevice, 2369, info_1200},
                                      {kDevice, 2369, info_600},
                                      {kDevice, 2368, info_600}});
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        PcapReplay::Options once;
        once.read_once = true;
        auto data_source = open(path, 2368, "", once);
        auto info_source = open(path, 2369, kDevice, once);
        Packet packet{};
        int delivered = 0;
        for (int round = 0; round < 4; ++round) {
          delivered += data_source->next(packet.data()) == 0;
          delivered += info_source->next(packet.data()) == 0;
        }
        for (const std::string& message : messages) {
          std::fprintf(stderr, "[%s]\n", message.c_str());
        }
        const bool once_only = count("lidar rpm: 1200") == 1 && count("lidar rpm: 600") == 0;
        std::exit(delivered == 6 && once_only ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[lidar rpm: 1200\\]");
}

}  // namespace

// A capture whose writer stopped in the middle of a record, as a recording cut off by a full
// disk or a killed capture tool leaves it: what precedes the cut is replayed whole, and the cut
// is the end of the file.
TEST_F(PcapReplayTest, CaptureCutInsideARecordEndsAtTheLastWholeRecord) {
  // The file header, then per record its header and the whole Ethernet frame.
  constexpr std::size_t kFileHeader = 24;
  constexpr std::size_t kRecordHeader = 16;
  constexpr std::size_t kRecord = kRecordHeader + PcapReplay::kRecordSize;
  struct Case {
    const char* name;
    std::size_t size;  // bytes left of the file
    std::vector<int> whole;
    const char* error;  // libpcap's text when nothing whole precedes the cut
  };
  const Case cases[] = {
      {"inside the last record's frame",
       kFileHeader + 3 * kRecord + kRecordHeader + 600,
       {1, 2, 3},
       nullptr},
      {"inside the last record's header", kFileHeader + 3 * kRecord + 9, {1, 2, 3}, nullptr},
      {"inside the first record's frame",
       kFileHeader + kRecordHeader + 600,
       {},
       "truncated dump file; tried to read 1248 captured bytes, only got 600"},
      {"inside the first record's header",
       kFileHeader + 9,
       {},
       "truncated dump file; tried to read 16 header bytes, only got 9"},
  };
  for (const Case& c : cases) {
    for (const bool read_once : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (read_once ? ", read once" : ", replayed"));
      const std::string path = writeFile({{kDevice, 2368, pcap_records::payload(1)},
                                          {kDevice, 2368, pcap_records::payload(2)},
                                          {kDevice, 2368, pcap_records::payload(3)},
                                          {kDevice, 2368, pcap_records::payload(4)}});
      std::filesystem::resize_file(path, c.size);
      PcapReplay::Options options;
      options.read_once = read_once;
      auto replay = open(path, 2368, kDevice, options);
      messages.clear();

      if (c.error != nullptr) {
        // Nothing to replay: every call says so at once, in either mode, with libpcap's error
        // at the cut; later calls do not read on from inside the cut record.
        for (int call = 1; call <= 3; ++call) {
          EXPECT_EQ(drain(*replay), std::vector<int>{});
        }
        const std::string cut = std::string("Error -1 reading tervane packet: ") + c.error;
        EXPECT_EQ(messages, std::vector<std::string>(3, cut));
        continue;
      }
      if (read_once) {
        EXPECT_EQ(drain(*replay), c.whole);
        // Finished for good: each further call ends at once with the same line.
        Packet packet{};
        EXPECT_EQ(replay->next(packet.data()), -1);
        EXPECT_EQ(messages, std::vector<std::string>(2, "end of file reached -- done reading."));
      } else {
        std::vector<int> twice_and_one = c.whole;
        twice_and_one.insert(twice_and_one.end(), c.whole.begin(), c.whole.end());
        twice_and_one.push_back(c.whole.front());
        EXPECT_EQ(drain(*replay, twice_and_one.size()), twice_and_one);
        EXPECT_EQ(messages, std::vector<std::string>(2, "replaying tervane dump file"));
      }
    }
  }
}

// The schedule is slept to in batches, and each delivery keeps the time it was due: packet
// times are spaced by the period, not bunched at the wake-ups, and a late wake-up is caught
// up. A stall of the test itself (a loaded machine) may start a new schedule, so only the steps
// that follow the schedule are counted, and most must.
TEST(BatchPacer, DeliveriesKeepTheSchedulesSpacingAndShareTheirWakeUps) {
  using tervane_driver::BatchPacer;
  constexpr double kRate = 11111.0;
  constexpr int kDeliveries = 400;
  BatchPacer pacer(kRate);
  const int64_t period_ns = std::chrono::nanoseconds(pacer.period()).count();
  int sleeps = 0;
  std::vector<int64_t> due;
  for (int i = 0; i < kDeliveries; ++i) {
    if (const auto wake = pacer.next()) {
      ++sleeps;
      std::this_thread::sleep_until(*wake);
    }
    due.push_back(pacer.dueNanoseconds());
  }
  int on_schedule = 0;
  for (std::size_t i = 1; i < due.size(); ++i) {
    const int64_t step = due[i] - due[i - 1];
    EXPECT_GT(step, 0);
    // The system-time base is read again at each wake-up, which may move it by the clocks'
    // reading time.
    if (std::llabs(step - period_ns) <= 2000) {
      ++on_schedule;
    }
  }
  EXPECT_GE(on_schedule, kDeliveries * 8 / 10);
  // Seven or eight deliveries per wake-up at this rate; one per delivery would be 400.
  EXPECT_LE(sleeps, kDeliveries / 4);
  EXPECT_GE(sleeps, 1);
}
