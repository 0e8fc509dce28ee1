// Writes an MCAP file as rosbag2 lays it out: the header, chunks of schema, channel and message
// records, each chunk with its message indexes, and on close the data end, a summary (schemas,
// channels, statistics, chunk indexes), the summary offsets and the footer, so that readers can
// seek. A chunk goes to the file whole once it has filled (or when the owner closes it), so a
// recording that is killed, or that meets a full disk, leaves a file whose complete chunks a
// reader finds by scanning. ROS-free.
#ifndef TERVANE_DRIVER__MCAP__WRITER_HPP_
#define TERVANE_DRIVER__MCAP__WRITER_HPP_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tervane_driver/mcap/format.hpp"

namespace tervane_driver {
namespace mcap {

struct WriterOptions {
  Compression compression = Compression::kZstd;
  // A chunk is written once its uncompressed records reach this size (rosbag2's default).
  std::size_t chunk_size = 768 * 1024;
  std::string profile = "ros2";
  std::string library = "tervane_record";
};

class Writer {
 public:
  Writer() = default;
  // Closes the file as close() does.
  ~Writer();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates `path`, which must not exist yet, and writes the header. false with the reason in
  // error(); nothing is left behind then.
  bool open(const std::string& path, const WriterOptions& options);

  // Ids for the records that follow; a schema and a channel reach the file with the chunk of
  // their first message, and again in the summary.
  uint16_t addSchema(const std::string& name, const std::string& encoding, const std::string& data);
  uint16_t addChannel(uint16_t schema_id, const std::string& topic,
                      const std::string& message_encoding,
                      const std::map<std::string, std::string>& metadata = {});

  // Times in nanoseconds. false once writing has failed (error() says why): every later call
  // then fails too, and the file holds what was written before, ending at a whole chunk.
  bool write(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
             const uint8_t* data, std::size_t size);

  // Writes the open chunk, if it holds anything.
  bool closeChunk();

  // The last chunk, the data end, the summary and the footer; closes the file. false (with
  // error()) when any of it could not be written. Does nothing when not open.
  bool close();

  bool isOpen() const { return fd >= 0; }
  const std::string& error() const { return error_text; }
  // Bytes in the file so far (the open chunk is not yet among them).
  uint64_t fileSize() const { return offset; }
  uint64_t messageCount() const { return message_count; }

 private:
  struct Schema {
    std::string name;
    std::string encoding;
    std::string data;
  };
  struct Channel {
    uint16_t schema_id;
    std::string topic;
    std::string message_encoding;
    std::map<std::string, std::string> metadata;
  };
  struct ChunkIndex {
    uint64_t start_time;
    uint64_t end_time;
    uint64_t chunk_offset;
    uint64_t chunk_length;
    std::map<uint16_t, uint64_t> message_index_offsets;
    uint64_t message_index_length;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
  };

  void schemaRecord(std::string& out, uint16_t id) const;
  void channelRecord(std::string& out, uint16_t id) const;
  // Writes all of `bytes` at the end of the file, or fails and cuts the file back to where it
  // stood, so that it ends at a whole record.
  bool append(const std::string& bytes, bool data_section);
  bool fail(const std::string& what, int error_number);

  WriterOptions options;
  std::string path;
  int fd = -1;
  bool failed = false;
  std::string error_text;
  uint64_t offset = 0;
  uint32_t data_crc = 0;

  std::vector<Schema> schemas;    // id - 1
  std::vector<Channel> channels;  // id - 1
  std::vector<bool> schema_written;
  std::vector<bool> channel_written;

  // The open chunk.
  std::string chunk_records;
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_message_index;
  uint64_t chunk_start_time = 0;
  uint64_t chunk_end_time = 0;
  bool chunk_has_messages = false;

  std::vector<ChunkIndex> chunk_indexes;
  std::map<uint16_t, uint64_t> channel_message_counts;
  uint64_t message_count = 0;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  std::string compressed;  // reused between chunks
};

}  // namespace mcap
}  // namespace tervane_driver

#endif  // TERVANE_DRIVER__MCAP__WRITER_HPP_
