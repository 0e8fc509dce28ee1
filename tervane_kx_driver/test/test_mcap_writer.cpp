// The MCAP writer, checked by an independent reader (@mcap/core with the ros2msg and CDR
// decoders of Foxglove, see mcap_check.hpp): every message with its bytes, times and schema,
// through the summary and index and by a scan from the start; a file cut short, as a killed
// recorder leaves it; a full disk; files that cannot be made.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mcap_check.hpp"
#include "mcap_messages.hpp"
#include "tervane_driver/mcap/writer.hpp"

namespace {

namespace mcap = tervane_driver::mcap;
using mcap_messages::packetData;
using mcap_messages::packetMessage;

// Each packet carries these same four angles, and expectPackets compares them byte for byte rather
// than as rounded numbers.
constexpr double kAngles[4] = {0.5, -1.25, 2.0, 3.75};
constexpr uint64_t kStart = 1700000000000000000ull;

// GoogleTest builds a new fixture for each test, so each one has its own directory and starts with
// `mounted` false.
class McapWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tervane_mcap_writer.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The unmount has to come first, since a mount point cannot be removed. MNT_DETACH lets it
    // succeed even if a file in it is still open.
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir);
  }

  // Opens `path` with a packet channel (1) and a text channel (2).
  void start(mcap::Writer& writer, const std::string& path, const mcap::WriterOptions& options) {
    ASSERT_TRUE(writer.open(path, options)) << writer.error();
    const uint16_t packet_schema = writer.addSchema("tervane_kx_driver/msg/TervaneKxPacket",
                                                    "ros2msg", mcap_messages::packetDefinition());
    const uint16_t text_schema =
        writer.addSchema("std_msgs/msg/String", "ros2msg", mcap_messages::stringDefinition());
    // writeMessage and the channel checks use the ids 1 and 2 directly, so the packet channel must
    // be added first.
    ASSERT_EQ(writer.addChannel(packet_schema, "/tervane_packets", "cdr"), 1);
    ASSERT_EQ(writer.addChannel(text_schema, "/tervane_fault_code", "cdr"), 2);
  }

  // Message n: a packet, and every tenth a text too.
  bool writeMessage(mcap::Writer& writer, uint32_t n) {
    const std::vector<uint8_t> packet =
        packetMessage(static_cast<int32_t>(1000 + n), n * 1000, kAngles, packetData(n));
    // The publish time is 7 ns after the log time, so a writer that swapped the two would be
    // noticed. The product n * 90000 is 32 bits wide, which holds for n up to 47721.
    if (!writer.write(1, n, kStart + n * 90000, kStart + n * 90000 + 7, packet.data(),
                      packet.size())) {
      return false;
    }
    // The text is logged 1 ns after its packet, and its channel counts its own sequence: n = 30
    // gives text 3. A false return can therefore also mean that the packet was taken and the text
    // was not.
    if (n % 10 == 0) {
      const std::vector<uint8_t> text = mcap_messages::stringMessage("fault " + std::to_string(n));
      return writer.write(2, n / 10, kStart + n * 90000 + 1, kStart + n * 90000 + 1, text.data(),
                          text.size());
    }
    return true;
  }

  // The packets the reader found are messages first..first+count-1, in order, whole.
  static void expectPackets(const mcap_check::Result& read, uint32_t count) {
    const auto packets = mcap_check::onTopic(read, "/tervane_packets");
    // This must stop the function on a mismatch, because the loop indexes `packets` up to `count`.
    // A count of 0 passes when no packet was found.
    ASSERT_EQ(packets.size(), count);
    for (uint32_t n = 0; n < count; ++n) {
      const mcap_check::Message& m = *packets[n];
      SCOPED_TRACE(n);
      EXPECT_EQ(m.schema, "tervane_kx_driver/msg/TervaneKxPacket");
      EXPECT_EQ(m.sequence, n);
      EXPECT_EQ(m.log_time, kStart + n * 90000);
      EXPECT_EQ(m.publish_time, kStart + n * 90000 + 7);
      EXPECT_EQ(m.fields.at("stamp.sec"), std::to_string(1000 + n));
      EXPECT_EQ(m.fields.at("stamp.nsec"), std::to_string(n * 1000));
      EXPECT_EQ(m.blobs.at("prism_angle"), mcap_messages::bytesOf(kAngles));
      EXPECT_EQ(m.blobs.at("data"), packetData(n));
    }
  }

  std::string dir;
  // Set only once the mount has succeeded; it tells TearDown that there is something to unmount.
  bool mounted = false;
};

TEST_F(McapWriterTest, EveryMessageReachesAnIndependentReaderWithItsBytesAndSchema) {
  struct Case {
    mcap::Compression compression;
    std::size_t chunk_size;
    const char* compression_name;
  };
  // The messages come to about 383400 bytes, so the first case fits in a single chunk that close()
  // has to write, while the 4096-byte cases need dozens.
  std::vector<Case> cases = {{mcap::Compression::kZstd, 768 * 1024, "zstd"},
                             {mcap::Compression::kZstd, 4096, "zstd"},
                             {mcap::Compression::kNone, 4096, "none"}};
  if (mcap::compressionAvailable(mcap::Compression::kLz4)) {
    cases.push_back({mcap::Compression::kLz4, 20000, "lz4"});
  }
  constexpr uint32_t kPackets = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.compression_name) + " chunks of " + std::to_string(c.chunk_size));
    // The name holds both the compression and the chunk size, because the writer refuses a path
    // that already exists.
    const std::string path =
        dir + "/" + c.compression_name + std::to_string(c.chunk_size) + ".mcap";
    mcap::Writer writer;
    mcap::WriterOptions options;
    options.compression = c.compression;
    options.chunk_size = c.chunk_size;
    start(writer, path, options);
    for (uint32_t n = 0; n < kPackets; ++n) ASSERT_TRUE(writeMessage(writer, n));
    ASSERT_TRUE(writer.close()) << writer.error();
    EXPECT_EQ(writer.fileSize(), std::filesystem::file_size(path));

    for (bool scan : {false, true}) {
      SCOPED_TRACE(scan ? "scanned" : "through the index");
      const mcap_check::Result read = mcap_check::read(path, scan);
      ASSERT_EQ(read.status, 0) << read.output;
      EXPECT_EQ(read.profile, "ros2");
      EXPECT_EQ(read.library, "\"tervane_record\"");
      expectPackets(read, kPackets);
      const auto texts = mcap_check::onTopic(read, "/tervane_fault_code");
      ASSERT_EQ(texts.size(), kPackets / 10);
      // Texts come from n = 0, 10, 20 and 30, so index 3 is the one written with packet 30.
      EXPECT_EQ(texts[3]->schema, "std_msgs/msg/String");
      EXPECT_EQ(texts[3]->fields.at("data"), "\"fault 30\"");
      if (scan) {
        EXPECT_TRUE(read.complete);
        continue;
      }
      // A chunk ends with the message that fills it.
      const std::size_t bytes = kPackets * 1273 + (kPackets / 10) * 50;
      // A chunk may overshoot its size by up to one packet, hence the larger divisor for the lower
      // bound. With 4096-byte chunks the bounds are 383400 / 5369 = 71 and 383400 / 4096 + 1 = 94.
      EXPECT_GE(read.chunks, bytes / (c.chunk_size + 1273));
      EXPECT_LE(read.chunks, bytes / c.chunk_size + 1);
      EXPECT_EQ(read.compression, c.compression_name);
      // 330 is 300 packets plus 30 texts. The end is the log time of packet 299, which has no text
      // after it; were the last n a multiple of ten, the end would be 1 ns later.
      EXPECT_EQ(read.statistics,
                "messages=330 schemas=2 channels=2 chunks=" + std::to_string(read.chunks) +
                    " start=" + std::to_string(kStart) +
                    " end=" + std::to_string(kStart + (kPackets - 1) * 90000));
      ASSERT_EQ(read.channels.size(), 2u);
      EXPECT_EQ(read.channels.at(1).topic, "/tervane_packets");
      EXPECT_EQ(read.channels.at(1).encoding, "cdr");
      EXPECT_EQ(read.channels.at(1).schema_encoding, "ros2msg");
      EXPECT_EQ(read.channels.at(1).count, kPackets);
      EXPECT_EQ(read.channels.at(2).count, kPackets / 10);
    }
  }
}

// A recorder killed at any moment leaves the chunks it wrote before: a scan finds their
// messages, every one whole; the index, which only a clean end writes, is not there.
TEST_F(McapWriterTest, AFileCutShortReadsAsItsWholeChunks) {
  const std::string path = dir + "/full.mcap";
  mcap::Writer writer;
  mcap::WriterOptions options;
  options.chunk_size = 1 << 30;  // chunks end where the test closes them
  start(writer, path, options);
  std::vector<uint64_t> chunk_ends;  // file size after chunk k
  for (uint32_t n = 0; n < 40; ++n) {
    ASSERT_TRUE(writeMessage(writer, n));
    // Chunk k holds packets 10k to 10k + 9, so a file that keeps k whole chunks must give 10k
    // packets.
    if (n % 10 == 9) {
      ASSERT_TRUE(writer.closeChunk());
      chunk_ends.push_back(writer.fileSize());
    }
  }
  ASSERT_TRUE(writer.close());
  std::ifstream in(path, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  struct Cut {
    const char* name;
    uint64_t size;
    uint32_t packets;
  };
  // The sizes are taken from the recorded chunk ends, so they hold whatever the compression
  // yields. Half of the third chunk adds nothing to the 20 packets before it. An MCAP record
  // starts with a one-byte opcode and an eight-byte length, so 4 bytes past a chunk end stop
  // within that prefix.
  const Cut cuts[] = {
      {"inside the first chunk", 60, 0},
      {"after two chunks", chunk_ends[1], 20},
      {"inside the third chunk", chunk_ends[1] + (chunk_ends[2] - chunk_ends[1]) / 2, 20},
      {"inside a record prefix", chunk_ends[2] + 4, 30},
      {"before the summary", chunk_ends[3], 40},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const std::string cut_path = dir + "/cut.mcap";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the reader opens it. Truncation clears the previous cut.
    std::ofstream(cut_path, std::ios::binary | std::ios::trunc)
        .write(whole.data(), static_cast<std::streamsize>(cut.size));
    const mcap_check::Result scanned = mcap_check::read(cut_path, true);
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_FALSE(scanned.complete);
    expectPackets(scanned, cut.packets);
    EXPECT_NE(mcap_check::read(cut_path).status, 0);
  }
}

// The disk fills in the middle of a chunk: the file ends at the chunk before, every later write
// fails, and the reason is the system's.
TEST_F(McapWriterTest, AFullDiskEndsTheFileAtItsLastWholeChunk) {
  // Mounting needs privileges that a plain user lacks, so the test is skipped there rather than
  // failed.
  if (mount("tervane_full", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  mounted = true;
  const std::string path = dir + "/run.mcap";
  mcap::Writer writer;
  mcap::WriterOptions options;
  // Without compression the disk fills at a predictable point: 256 KiB holds roughly 200 packets
  // of 1273 bytes, well over the 100 required below.
  options.compression = mcap::Compression::kNone;
  options.chunk_size = 16 * 1024;
  start(writer, path, options);
  uint32_t written = 0;
  while (writeMessage(writer, written)) {
    ++written;
    // Bounds the loop in case the writer never reports the full disk.
    ASSERT_LT(written, 100000u);
  }
  EXPECT_NE(writer.error().find("No space left on device"), std::string::npos) << writer.error();
  EXPECT_FALSE(writeMessage(writer, written));
  EXPECT_FALSE(writer.closeChunk());
  EXPECT_FALSE(writer.close());
  // Equal sizes show that the writer's count and the disk agree after the failure, with no
  // uncounted tail of the failed chunk.
  EXPECT_EQ(std::filesystem::file_size(path), writer.fileSize());

  const mcap_check::Result scanned = mcap_check::read(path, true);
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_FALSE(scanned.complete);
  const auto packets = mcap_check::onTopic(scanned, "/tervane_packets");
  ASSERT_GT(packets.size(), 100u);
  // The count passed is the one just found, so what this checks is that the surviving packets run
  // from 0 without a gap and are whole.
  expectPackets(scanned, static_cast<uint32_t>(packets.size()));
  // At most `written` packets may be found; the ones accepted into the chunk that failed are lost.
  EXPECT_LT(packets.size(), written + 1);
}

TEST_F(McapWriterTest, AFileThatCannotBeMadeIsRefusedAndLeftAlone) {
  const std::string existing = dir + "/existing.mcap";
  std::ofstream(existing) << "keep me\n";
  struct Case {
    std::string path;
    std::string reason;
  };
  // The three cases are a missing parent directory, an existing file and an existing directory;
  // the last two give the same reason.
  const Case cases[] = {
      {dir + "/missing/run.mcap", "No such file or directory"},
      {existing, "File exists"},
      {dir, "File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    mcap::Writer writer;
    EXPECT_FALSE(writer.open(c.path, {}));
    EXPECT_EQ(writer.error(), c.reason);
    EXPECT_FALSE(writer.isOpen());
  }
  // Read after all the attempts, to show that a refused open neither truncated the file nor, in
  // the check below, created the missing parent directory.
  std::ifstream in(existing);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
