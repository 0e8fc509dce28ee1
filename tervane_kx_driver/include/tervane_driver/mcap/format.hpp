// The parts of the MCAP container format (mcap.dev) that the recorder writes and the replay
// reads: record opcodes, the magic, the chunk compressions and the CRC32 that guards chunks,
// the data section and the summary. ROS-free.
#ifndef TERVANE_DRIVER__MCAP__FORMAT_HPP_
#define TERVANE_DRIVER__MCAP__FORMAT_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tervane_driver {
namespace mcap {

// 0x89 "MCAP" '0' (major version 0) "\r\n", at both ends of a file.
constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr std::size_t kMagicSize = sizeof(kMagic);
// Opcode (1 byte) and content length (8 bytes) before every record's content.
constexpr std::size_t kRecordPrefixSize = 9;

enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kStatistics = 0x0B,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

enum class Compression { kNone, kZstd, kLz4 };

// The chunk record's name of a compression: "", "zstd" or "lz4".
const char* compressionName(Compression compression);
// false for a name this build cannot write or read.
bool compressionFromName(const std::string& name, Compression& compression);
// lz4 is optional at build time; zstd and none are always there.
bool compressionAvailable(Compression compression);

// The IEEE CRC32 (zlib's), continued from `crc` (0 to start).
uint32_t crc32(uint32_t crc, const void* data, std::size_t size);

// Compresses `size` bytes into `out` (replacing its content). false with the reason in `error`.
bool compress(Compression compression, const uint8_t* data, std::size_t size, std::string& out,
              std::string& error);
// Decompresses into exactly `uncompressed_size` bytes; false when the data do not give that.
bool decompress(Compression compression, const uint8_t* data, std::size_t size,
                std::size_t uncompressed_size, std::string& out, std::string& error);

}  // namespace mcap
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__MCAP__FORMAT_HPP_
