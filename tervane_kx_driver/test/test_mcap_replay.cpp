// Replay of device packets from MCAP recordings that the tests write with the recorder's writer:
// the stream's topic in any namespace, the capture replay's rules (read_once, repeat_delay, the
// pace per delivered packet), every chunk compression, a recording cut short, files that give
// nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcap_messages.hpp"
#include "pcap_records.hpp"
#include "tervane_driver/mcap/writer.hpp"
#include "tervane_driver/mcap_replay.hpp"
#include "tervane_driver/run_flag.hpp"

namespace {

namespace mcap = tervane_driver::mcap;
using tervane_driver::McapReplay;
using tervane_driver::PacketStream;
using tervane_driver::ReplayOptions;
using Packet = std::array<uint8_t, McapReplay::kPacketSize>;

constexpr const char* kPacketType = "tervane_kx_driver/msg/TervaneKxPacket";
// Written into every recorded message alike. The replay hands out the packet bytes alone, so no
// test compares these angles.
constexpr double kAngles[4] = {0.0, 0.1, 0.2, 0.3};

// One message to record. Its place in the list sets its time and order in the file, and its tag is
// how a test recognises the packet after the replay.
struct Entry {
  std::string topic;
  uint8_t tag;  // byte 0 of the packet, see pcap_records::payload
  std::string type = kPacketType;
};

// Packets 1, 3, 4 on the data topic, 2 on the device-information topic, 5 on a topic of another
// sensor, 6 on a topic of another type.
std::vector<Entry> mixedEntries() {
  // The topic ending in _x contains the data topic's name but must not match it, and the last
  // entry differs from the packets in both topic and type.
  return {{"/tervane_packets", 1},         {"/tervane_difop_packets", 2},
          {"/tervane_packets", 3},         {"/tervane_packets", 4},
          {"/front/tervane_packets_x", 5}, {"/tervane_point_cloud", 6, "sensor_msgs/msg/Other"}};
}

// Writes a recording into a directory of its own, replays it and keeps what the replay reports.
// Warnings, pace calls and pauses add up over all replays opened in a test, so a test that opens
// several must clear what it counts anew.
class McapReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tervane_mcap_replay.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // The run flag is global and a replay gives -1 once it is 0. FollowsTheCaptureReplaysRules
    // clears it, so it is set both before and after each test.
    tervane_driver::flag = 1;
  }
  void TearDown() override {
    tervane_driver::flag = 1;
    std::filesystem::remove_all(dir);
  }

  // Records the entries in order, with one channel per topic, and returns the path. The type of a
  // topic's first entry becomes the type of its channel; a different type on a later entry of that
  // topic would be ignored.
  std::string write(const std::vector<Entry>& entries, const std::string& name = "run.mcap",
                    mcap::WriterOptions options = {}) {
    const std::string path = dir + "/" + name;
    // Tests that loop over cases reuse the default name, so the previous recording is removed
    // first.
    std::filesystem::remove(path);
    mcap::Writer writer;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(writer.open(path, options)) << writer.error();
    std::map<std::string, uint16_t> channels;
    uint64_t time = 1;
    for (const Entry& e : entries) {
      if (channels.count(e.topic) == 0) {
        const uint16_t schema =
            writer.addSchema(e.type, "ros2msg", mcap_messages::packetDefinition());
        channels[e.topic] = writer.addChannel(schema, e.topic, "cdr");
      }
      const std::vector<uint8_t> message =
          mcap_messages::packetMessage(7, 8, kAngles, pcap_records::payload(e.tag));
      EXPECT_TRUE(writer.write(channels[e.topic], 0, time, time, message.data(), message.size()));
      ++time;
    }
    EXPECT_TRUE(writer.close()) << writer.error();
    return path;
  }

  // Opens a replay whose hooks count and record instead of waiting, so a repeat delay costs the
  // test no time. The hooks hold this fixture and the replay is given its log, so the replay must
  // not outlive the test body.
  std::unique_ptr<McapReplay> open(const std::string& path, PacketStream stream,
                                   ReplayOptions options = {}) {
    tervane_driver::ReplayHooks hooks;
    hooks.pace = [this]() { ++pace_calls; };
    hooks.pause = [this](std::chrono::microseconds delay) { pauses.push_back(delay.count()); };
    return std::make_unique<McapReplay>(stream, path, options, hooks, log);
  }

  // Tags of what the replay delivers until it returns -1, at most `limit`; each packet whole.
  std::vector<int> drain(McapReplay& replay, std::size_t limit = 20) {
    std::vector<int> tags;
    Packet packet{};
    // The limit is tested before next() is called, so no packet beyond it is taken and pace_calls
    // matches the tags returned. Without the limit a repeating replay would not end.
    while (tags.size() < limit && replay.next(packet.data()) == 0) {
      // Byte 0 is the tag, from which the whole expected payload is built again; a packet mixed
      // from two messages would fail here.
      EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.end()),
                pcap_records::payload(packet[0]));
      tags.push_back(packet[0]);
    }
    return tags;
  }

  // Counts messages equal to the whole text; one that merely contains it does not count.
  int count(const std::string& text) const {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
  }

  struct KeptWarnings : tervane_driver::LogSink {
    explicit KeptWarnings(std::vector<std::string>& kept) : kept(kept) {}
    void warning(const std::string& text) override { kept.push_back(text); }
    std::vector<std::string>& kept;
  };

  std::string dir;
  std::vector<std::string> messages;
  // Binds a reference to messages, which must therefore be declared before it.
  KeptWarnings log{messages};
  // In microseconds: a repeat_delay of 0.5 seconds is kept as 500000.
  std::vector<long long> pauses;
  int pace_calls = 0;
};

TEST_F(McapReplayTest, EachStreamTakesThePacketsOfItsTopicInAnyNamespace) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    PacketStream stream;
    std::vector<int> delivered;
  };
  const Case cases[] = {
      {"data", mixedEntries(), PacketStream::kData, {1, 3, 4}},
      {"device information", mixedEntries(), PacketStream::kDeviceInfo, {2}},
      {"namespaced",
       {{"/front/tervane_packets", 1}, {"/front/tervane_difop_packets", 2}},
       PacketStream::kData,
       {1}},
      // Two sensors in one recording: the first topic met is the one replayed.
      {"two sensors",
       {{"/rear/tervane_packets", 1}, {"/front/tervane_packets", 2}, {"/rear/tervane_packets", 3}},
       PacketStream::kData,
       {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    pace_calls = 0;
    ReplayOptions once;
    // Makes the replay return -1 at the end of the file; by default it would start over and drain
    // would run to its limit.
    once.read_once = true;
    auto replay = open(write(c.entries), c.stream, once);
    EXPECT_EQ(drain(*replay), c.delivered) << ::testing::PrintToString(messages);
    EXPECT_EQ(count("end of file reached -- done reading."), 1);
    // Messages passed over do not count for the pace: the data case reads a file of six messages
    // but paces three times.
    EXPECT_EQ(pace_calls, static_cast<int>(c.delivered.size()));
  }
  // The list is cleared at the start of each case, so after the loop it holds the messages of the
  // last one, with two sensors.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      dir + "/run.mcap holds packets on /rear/tervane_packets and "
                            "/front/tervane_packets: replaying /rear/tervane_packets only."),
            messages.end());
}

// The rules are the capture replay's, message for message.
TEST_F(McapReplayTest, FollowsTheCaptureReplaysRules) {
  const std::string path = write(mixedEntries());
  {
    // In order read_once, read_fast and repeat_delay. The delay is announced, yet with read_once
    // no pause follows: the list of pauses checked further down holds none of 1250000.
    ReplayOptions options{true, true, 1.25};
    auto replay = open(path, PacketStream::kData, options);
    // Compared before the first next(), so these four messages come from opening the replay.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Read input file only once.", "Read input file as quickly as possible.",
                            "Delay 1.250 seconds before repeating input file.",
                            "Opening MCAP file " + path}));
    EXPECT_EQ(drain(*replay), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(pace_calls, 0);  // read_fast
    Packet packet{};
    // A call after the end fails again and reports the end again, hence the count of two.
    EXPECT_EQ(replay->next(packet.data()), -1);
    EXPECT_EQ(count("end of file reached -- done reading."), 2);
  }
  messages.clear();
  ReplayOptions again;
  again.repeat_delay = 0.5;
  auto replay = open(path, PacketStream::kData, again);
  // Seven packets are two whole passes of three and the first of a third, so the file was
  // restarted twice: two pauses and two replaying messages.
  EXPECT_EQ(drain(*replay, 7), (std::vector<int>{1, 3, 4, 1, 3, 4, 1}));
  EXPECT_EQ(pace_calls, 7);
  EXPECT_EQ(pauses, (std::vector<long long>{500000, 500000}));
  EXPECT_EQ(count("end of file reached -- delaying 0.500 seconds."), 2);
  EXPECT_EQ(count("replaying tervane dump file"), 2);

  // With the flag cleared, next() must fail and leave the caller's buffer as it was, even though
  // the file has more packets to give.
  tervane_driver::flag = 0;
  Packet packet{};
  packet.fill(0xEE);
  EXPECT_EQ(replay->next(packet.data()), -1);
  EXPECT_TRUE(std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(McapReplayTest, EveryChunkCompressionIsReadAlike) {
  std::vector<Entry> entries;
  for (int tag = 1; tag <= 60; ++tag) entries.push_back({"/tervane_packets", uint8_t(tag)});
  std::vector<int> expected(60);
  for (int i = 0; i < 60; ++i) expected[i] = i + 1;
  for (mcap::Compression compression :
       {mcap::Compression::kNone, mcap::Compression::kZstd, mcap::Compression::kLz4}) {
    // A compression left out of the build is skipped without failing, so a pass speaks for the
    // available ones only.
    if (!mcap::compressionAvailable(compression)) continue;
    SCOPED_TRACE(mcap::compressionName(compression));
    mcap::WriterOptions options;
    options.compression = compression;
    // Sixty packets hold 72360 bytes of data, far more than one chunk takes, so the replay has to
    // cross from chunk to chunk in order.
    options.chunk_size = 5000;
    ReplayOptions once;
    once.read_once = true;
    auto replay = open(write(entries, "run.mcap", options), PacketStream::kData, once);
    // The limit lies above the 60 expected, so a packet delivered twice would show.
    EXPECT_EQ(drain(*replay, 100), expected);
  }
}

// A recorder that was killed leaves its whole chunks and part of the next: the whole ones are
// replayed, and the replay says once that the file was cut short.
TEST_F(McapReplayTest, ARecordingCutShortIsReplayedUpToItsLastWholeChunk) {
  std::vector<Entry> entries;
  for (int tag = 1; tag <= 30; ++tag) entries.push_back({"/tervane_packets", uint8_t(tag)});
  mcap::WriterOptions options;
  options.compression = mcap::Compression::kNone;
  options.chunk_size = 10 * 1273;  // ten packet records a chunk, about 13 kB
  const std::string path = write(entries, "run.mcap", options);
  // Makes sure that the three chunks reach past the cut at 33000 bytes; a shorter file would not
  // be cut inside its third chunk.
  ASSERT_GT(std::filesystem::file_size(path), 39000u);
  std::ifstream in(path, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In the third chunk, which spans from about 26 kB to 39 kB.
  const std::string cut = dir + "/cut.mcap";
  // The temporary stream is flushed and closed at the end of this statement, before the replay
  // opens the file.
  std::ofstream(cut, std::ios::binary).write(whole.data(), 33000);
  ReplayOptions again;
  auto replay = open(cut, PacketStream::kData, again);
  std::vector<int> expected;
  for (int round = 0; round < 2; ++round) {
    for (int tag = 1; tag <= 20; ++tag) expected.push_back(tag);
  }
  // Two chunks of ten survive, so 40 packets are two passes over tags 1 to 20. The second pass
  // meets the cut again, but the warning may appear once.
  EXPECT_EQ(drain(*replay, 40), expected);
  EXPECT_EQ(count(cut + " ends inside a record: replaying the records before it."), 1);
}

TEST_F(McapReplayTest, AFileThatGivesNoPacketFailsEveryCall) {
  const std::string capture = dir + "/capture.pcap";
  pcap_records::write(capture, {{"192.168.1.200", 2368, pcap_records::payload(1)}});
  const std::string no_packets = write({{"/tervane_difop_packets", 2}}, "difop_only.mcap");
  const std::string other_type =
      write({{"/tervane_packets", 1, "std_msgs/msg/String"}}, "other_type.mcap");
  // A chunk whose compressed bytes were changed: its CRC no longer matches.
  mcap::WriterOptions plain;
  // Without compression there is no decompressor to fail first, so it is the CRC check that has to
  // find the changed byte.
  plain.compression = mcap::Compression::kNone;
  const std::string damaged = write({{"/tervane_packets", 1}}, "damaged.mcap", plain);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(600);
    const char byte = static_cast<char>(f.get());
    // Reading moved the position on by one, and a file stream needs a seek between reading and
    // writing. Inverting the byte changes it whatever its value was.
    f.seekp(600);
    f.put(static_cast<char>(~byte));
  }
  struct Case {
    std::string path;
    std::vector<std::string> messages;  // after "Opening MCAP file"
  };
  const std::string none =
      "Error -2 reading tervane packet: no message on tervane_packets "
      "(tervane_kx_driver/msg/TervaneKxPacket)";
  const Case cases[] = {
      {dir + "/missing.mcap",
       {"Error opening tervane socket dump file. " + dir +
        "/missing.mcap: No such file or directory"}},
      {capture, {"Error opening tervane socket dump file. " + capture + ": not an MCAP file"}},
      {no_packets, {none}},
      {other_type,
       {"Skipping messages on /tervane_packets that are not tervane_kx_driver/msg/TervaneKxPacket "
        "in CDR.",
        none}},
      {damaged, {"Error -1 reading tervane packet: damaged chunk: its CRC does not match"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    messages.clear();
    // Opened with the default of repeating, so this also checks that a file without packets ends
    // in -1 and is not read over and over.
    auto replay = open(c.path, PacketStream::kData);
    Packet packet{};
    packet.fill(0xEE);
    EXPECT_EQ(replay->next(packet.data()), -1);
    std::vector<std::string> expected = {"Opening MCAP file " + c.path};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    // The whole list is compared, so an extra message fails too. It is checked before the second
    // call, whose messages are left open.
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(replay->next(packet.data()), -1);
    EXPECT_TRUE(std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(pace_calls, 0);
  }
}

// The name alone decides, as none of these files is created. The last extension counts, and a bare
// "mcap" without a dot is not one.
TEST(McapReplayPath, AFileEndingInMcapIsARecording) {
  EXPECT_TRUE(McapReplay::isMcapPath("run.mcap"));
  EXPECT_TRUE(McapReplay::isMcapPath("/data/2024/run.mcap"));
  EXPECT_FALSE(McapReplay::isMcapPath("run.pcap"));
  EXPECT_FALSE(McapReplay::isMcapPath("mcap"));
  EXPECT_FALSE(McapReplay::isMcapPath("run.mcap.pcap"));
}

}  // namespace
