// Reads the messages of an MCAP file from its start to its end, chunk by chunk, without the
// summary: what a replay needs, and what still works on a file whose recorder was killed (it
// ends at its last whole record). Compressed chunks (zstd, lz4) and messages outside chunks are
// read alike; a chunk whose CRC does not match is an error. ROS-free.
#ifndef TERVANE_DRIVER__MCAP__READER_HPP_
#define TERVANE_DRIVER__MCAP__READER_HPP_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace tervane_driver {
namespace mcap {

struct ChannelInfo {
  uint16_t id = 0;
  std::string topic;
  std::string message_encoding;
  std::string schema_name;      // empty without a schema
  std::string schema_encoding;  // e.g. ros2msg
};

struct MessageView {
  const ChannelInfo* channel = nullptr;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  const uint8_t* data = nullptr;  // valid until the next call of next()
  std::size_t size = 0;
};

class Reader {
 public:
  // The largest record, and the largest chunk once decompressed, the reader takes in; anything
  // longer is a damaged file (tervane_record's chunks hold 768 KiB and one message).
  static constexpr uint64_t kLargestRecord = uint64_t{1} << 28;
  // The reader's stdio buffer.
  static constexpr std::size_t kReadBufferSize = 256 * 1024;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the file and checks its magic; false with the reason in error().
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return file != nullptr; }

  enum Result { kEnd = 0, kGotMessage = 1, kError = -1 };
  // The next message in file order (kGotMessage). kEnd at the data end, at the end of the file, or
  // inside a record that the file cuts short (truncated() tells); kError with error() for a file
  // that is not what it says, after which the reader stays at its end.
  Result next(MessageView& message);

  const std::string& error() const { return error_text; }
  bool truncated() const { return cut_short; }

 private:
  Result fail(const std::string& text);
  // Reads one record of the file: opcode and content (kGotMessage). kEnd at the end, kError
  // when damaged.
  Result readRecord(uint8_t& opcode, std::string& content);
  // Takes a schema or channel record; false when damaged.
  bool takeSchema(const uint8_t* data, std::size_t size);
  bool takeChannel(const uint8_t* data, std::size_t size);
  bool openChunk(const std::string& content);
  // Interprets one record (in a chunk or not); kGotMessage fills `message`.
  Result handle(uint8_t opcode, const uint8_t* data, std::size_t size, MessageView& message);

  struct Schema {
    std::string name;
    std::string encoding;
  };

  FILE* file = nullptr;
  uint64_t file_size = 0;
  std::unique_ptr<char[]> read_buffer;
  std::string error_text;
  bool cut_short = false;
  bool finished = false;
  std::map<uint16_t, Schema> schemas;
  std::map<uint16_t, std::pair<ChannelInfo, uint16_t>> channels;  // with the schema id
  std::string record;                                             // the record read last
  std::string chunk;  // the records of the open chunk, uncompressed
  std::size_t chunk_position = 0;
  bool in_chunk = false;
};

}  // namespace mcap
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__MCAP__READER_HPP_
