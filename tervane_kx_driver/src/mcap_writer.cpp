/*
 * Writes an MCAP file in one pass: a header, chunks that are each followed by their message
 * indexes, an end-of-data record, then a summary and a footer. write gathers records in memory and
 * closeChunk compresses and appends them once they reach the set size; close flushes the rest and
 * builds the summary from counts and offsets kept on the way. Output goes through append, which
 * keeps offset and the data CRC in step with the file. After a failed write or compression, failed
 * stops further records until the next open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "tervane_driver/mcap/writer.hpp"

namespace tervane_driver {
namespace mcap {

namespace {

void putU8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

// Lowest byte first on hosts of either byte order: a uint16_t of 0x1234 becomes 34 12.
template <typename T>
void putLittle(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
  }
}

// A 4-byte length and then the bytes, with no terminator: "ab" becomes 02 00 00 00 61 62.
void putString(std::string& out, const std::string& text) {
  putLittle<uint32_t>(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Opens a record; closeRecord fills in its length once the content is there.
std::size_t openRecord(std::string& out, uint8_t opcode) {
  putU8(out, opcode);
  const std::size_t at = out.size();
  putLittle<uint64_t>(out, 0);
  return at;
}

// length_at is what openRecord returned. The length counts neither the opcode nor its own 8 bytes:
// with the opcode at 0, length_at is 1, and 10 bytes of content make the size 19, so 19 - 1 - 8 =
// 10.
void closeRecord(std::string& out, std::size_t length_at) {
  const uint64_t length = out.size() - length_at - 8;
  for (std::size_t i = 0; i < 8; ++i) {
    out[length_at + i] = static_cast<char>(length >> (8 * i));
  }
}

// A Map<string, string> or any other length-prefixed group: its byte length goes first.
std::size_t openGroup(std::string& out) {
  const std::size_t at = out.size();
  putLittle<uint32_t>(out, 0);
  return at;
}

// As with a record, the group's length leaves out its own field, here 4 bytes. An empty group
// keeps the length 0.
void closeGroup(std::string& out, std::size_t length_at) {
  const auto length = static_cast<uint32_t>(out.size() - length_at - 4);
  for (std::size_t i = 0; i < 4; ++i) {
    out[length_at + i] = static_cast<char>(length >> (8 * i));
  }
}

}  // namespace

// Finishes the file if it is still open, but the result is lost; call close directly to learn
// whether the file is complete.
Writer::~Writer() { close(); }

// Clears the schemas and channels too, so add them after opening; their ids start again at 1 for
// each file.
bool Writer::open(const std::string& file, const WriterOptions& writer_options) {
  if (isOpen()) {
    error_text = "a file is already open";
    return false;
  }
  options = writer_options;
  path = file;
  failed = false;
  error_text.clear();
  offset = 0;
  data_crc = 0;
  schemas.clear();
  channels.clear();
  schema_written.clear();
  channel_written.clear();
  chunk_records.clear();
  chunk_message_index.clear();
  chunk_has_messages = false;
  chunk_indexes.clear();
  channel_message_counts.clear();
  message_count = 0;
  start_time = end_time = 0;
  // Checked before the file is created, so that a refusal leaves no empty file behind.
  if (!compressionAvailable(options.compression)) {
    error_text = "this build cannot write lz4 chunks";
    return false;
  }
  // O_EXCL makes the call fail if the path exists, so an earlier recording is never overwritten.
  // O_CLOEXEC keeps the descriptor out of programs started by this process.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_text = std::strerror(errno);
    return false;
  }
  std::string head(reinterpret_cast<const char*>(kMagic), kMagicSize);
  const std::size_t at = openRecord(head, kHeader);
  putString(head, options.profile);
  putString(head, options.library);
  closeRecord(head, at);
  // The header counts as part of the data section and goes into its CRC. If it cannot be written,
  // the file is removed, which is fine because O_EXCL ensured that this call created it.
  if (!append(head, true)) {
    ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// The id is the position plus one, which leaves 0 free to mean "no schema". Nothing reaches the
// file until a message needs the schema or close writes the summary.
uint16_t Writer::addSchema(const std::string& name, const std::string& encoding,
                           const std::string& data) {
  schemas.push_back({name, encoding, data});
  schema_written.push_back(false);
  return static_cast<uint16_t>(schemas.size());
}

// schema_id must be 0 or an id from addSchema for this file, as write uses it as an index without
// checking it.
uint16_t Writer::addChannel(uint16_t schema_id, const std::string& topic,
                            const std::string& message_encoding,
                            const std::map<std::string, std::string>& metadata) {
  channels.push_back({schema_id, topic, message_encoding, metadata});
  channel_written.push_back(false);
  return static_cast<uint16_t>(channels.size());
}

void Writer::schemaRecord(std::string& out, uint16_t id) const {
  const Schema& schema = schemas[id - 1];
  const std::size_t at = openRecord(out, kSchema);
  putLittle<uint16_t>(out, id);
  putString(out, schema.name);
  putString(out, schema.encoding);
  putString(out, schema.data);
  closeRecord(out, at);
}

// Serves both the chunks and the summary, so the two copies of a channel are identical. The
// metadata map is sorted by key, which fixes the order of its entries.
void Writer::channelRecord(std::string& out, uint16_t id) const {
  const Channel& channel = channels[id - 1];
  const std::size_t at = openRecord(out, kChannel);
  putLittle<uint16_t>(out, id);
  putLittle<uint16_t>(out, channel.schema_id);
  putString(out, channel.topic);
  putString(out, channel.message_encoding);
  const std::size_t map_at = openGroup(out);
  for (const auto& [key, value] : channel.metadata) {
    putString(out, key);
    putString(out, value);
  }
  closeGroup(out, map_at);
  closeRecord(out, at);
}

// A true result means that the message was accepted, not that it is on disk: it may wait in memory
// until its chunk is closed. An unknown channel refuses just this message and leaves the writer
// usable.
bool Writer::write(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                   const uint8_t* data, std::size_t size) {
  if (!isOpen() || failed) {
    if (error_text.empty()) {
      error_text = "the file is not open";
    }
    return false;
  }
  if (channel_id == 0 || channel_id > channels.size()) {
    error_text = "unknown channel";
    return false;
  }
  // A reader that scans the file meets the schema and the channel before their first message.
  const uint16_t schema_id = channels[channel_id - 1].schema_id;
  // The schema goes before the channel that refers to it. The flags last for the whole file, so
  // later chunks do not repeat these records.
  if (schema_id != 0 && !schema_written[schema_id - 1]) {
    schemaRecord(chunk_records, schema_id);
    schema_written[schema_id - 1] = true;
  }
  if (!channel_written[channel_id - 1]) {
    channelRecord(chunk_records, channel_id);
    channel_written[channel_id - 1] = true;
  }
  // Taken after the schema and channel records and before the opcode, so the offset is that of the
  // message record within the uncompressed chunk.
  chunk_message_index[channel_id].emplace_back(log_time, chunk_records.size());
  putU8(chunk_records, kMessage);
  // The content length is known up front, so it needs no filling in later: 22 bytes of fixed
  // fields plus the payload, or 122 for a payload of 100.
  putLittle<uint64_t>(chunk_records, 2 + 4 + 8 + 8 + size);
  putLittle<uint16_t>(chunk_records, channel_id);
  putLittle<uint32_t>(chunk_records, sequence);
  putLittle<uint64_t>(chunk_records, log_time);
  putLittle<uint64_t>(chunk_records, publish_time);
  chunk_records.append(reinterpret_cast<const char*>(data), size);

  // Log times need not arrive in order: 50, 40, 60 give the range 40 to 60. The flag marks the
  // first message, since 0 is itself a possible time.
  if (!chunk_has_messages || log_time < chunk_start_time) {
    chunk_start_time = log_time;
  }
  if (!chunk_has_messages || log_time > chunk_end_time) {
    chunk_end_time = log_time;
  }
  chunk_has_messages = true;
  if (message_count == 0 || log_time < start_time) {
    start_time = log_time;
  }
  if (message_count == 0 || log_time > end_time) {
    end_time = log_time;
  }
  ++message_count;
  ++channel_message_counts[channel_id];
  // The check comes after the message is added, so a chunk can exceed chunk_size by part of its
  // last message, and one big message is never split.
  if (chunk_records.size() >= options.chunk_size) {
    return closeChunk();
  }
  return true;
}

// Having nothing to write counts as success. The records are dropped only once they are in the
// file.
bool Writer::closeChunk() {
  if (!isOpen() || failed) {
    return !failed;
  }
  if (chunk_records.empty()) {
    return true;
  }
  if (!compress(options.compression, reinterpret_cast<const uint8_t*>(chunk_records.data()),
                chunk_records.size(), compressed, error_text)) {
    failed = true;
    return false;
  }
  ChunkIndex index{};
  index.start_time = chunk_has_messages ? chunk_start_time : 0;
  index.end_time = chunk_has_messages ? chunk_end_time : 0;
  // Nothing of this chunk has been appended yet, so offset is where its record will begin.
  index.chunk_offset = offset;
  index.compressed_size = compressed.size();
  index.uncompressed_size = chunk_records.size();

  std::string out;
  out.reserve(compressed.size() + 256);
  const std::size_t at = openRecord(out, kChunk);
  putLittle<uint64_t>(out, index.start_time);
  putLittle<uint64_t>(out, index.end_time);
  putLittle<uint64_t>(out, chunk_records.size());
  // The CRC covers the records before compression, as the reader checks it after unpacking them.
  putLittle<uint32_t>(out, crc32(0, chunk_records.data(), chunk_records.size()));
  putString(out, compressionName(options.compression));
  putLittle<uint64_t>(out, compressed.size());
  out += compressed;
  closeRecord(out, at);
  // Taken before the indexes are added: it covers the whole chunk record, opcode and length field
  // included, and nothing behind it.
  index.chunk_length = out.size();

  const std::size_t indexes_start = out.size();
  for (const auto& [channel_id, entries] : chunk_message_index) {
    // Positions in out become file positions by adding offset: for a chunk record of 300 bytes at
    // offset 1000, the first index is at 1300.
    index.message_index_offsets[channel_id] = offset + out.size();
    const std::size_t index_at = openRecord(out, kMessageIndex);
    putLittle<uint16_t>(out, channel_id);
    const std::size_t array_at = openGroup(out);
    for (const auto& [time, record_offset] : entries) {
      putLittle<uint64_t>(out, time);
      putLittle<uint64_t>(out, record_offset);
    }
    closeGroup(out, array_at);
    closeRecord(out, index_at);
  }
  index.message_index_length = out.size() - indexes_start;

  // The chunk and its indexes go out in one part, so a failure cuts both off. The chunk is entered
  // for the summary only afterwards, which keeps the summary from naming a chunk that is not in
  // the file.
  if (!append(out, true)) {
    return false;
  }
  chunk_indexes.push_back(std::move(index));
  chunk_records.clear();
  chunk_message_index.clear();
  chunk_has_messages = false;
  return true;
}

// The descriptor is closed even after a failure, but then the closing records are not completed;
// chunks written earlier can still be read by scanning from the start.
bool Writer::close() {
  if (!isOpen()) {
    return false;
  }
  bool ok = !failed && closeChunk();
  if (ok) {
    std::string end;
    const std::size_t at = openRecord(end, kDataEnd);
    // The CRC so far covers everything before this record, because append adds the record's own
    // bytes only after they are written.
    putLittle<uint32_t>(end, data_crc);
    closeRecord(end, at);
    ok = append(end, true);
  }
  if (ok) {
    const uint64_t summary_start = offset;
    std::string summary;
    struct Group {
      uint8_t opcode;
      uint64_t start;
      uint64_t length;
    };
    std::vector<Group> groups;
    // Notes where a run of records with the same opcode lies in the file. A kind with no records
    // gets no entry.
    auto group = [&](uint8_t opcode, std::size_t from) {
      if (summary.size() > from) {
        groups.push_back({opcode, summary_start + from, summary.size() - from});
      }
    };
    std::size_t from = summary.size();
    // Takes in schemas that no message has used, which therefore appear in no chunk; the same goes
    // for the channels below.
    for (std::size_t id = 1; id <= schemas.size(); ++id) {
      schemaRecord(summary, static_cast<uint16_t>(id));
    }
    group(kSchema, from);
    from = summary.size();
    for (std::size_t id = 1; id <= channels.size(); ++id) {
      channelRecord(summary, static_cast<uint16_t>(id));
    }
    group(kChannel, from);
    from = summary.size();
    {
      const std::size_t at = openRecord(summary, kStatistics);
      putLittle<uint64_t>(summary, message_count);
      putLittle<uint16_t>(summary, static_cast<uint16_t>(schemas.size()));
      putLittle<uint32_t>(summary, static_cast<uint32_t>(channels.size()));
      putLittle<uint32_t>(summary, 0);  // attachments
      putLittle<uint32_t>(summary, 0);  // metadata
      putLittle<uint32_t>(summary, static_cast<uint32_t>(chunk_indexes.size()));
      putLittle<uint64_t>(summary, message_count != 0 ? start_time : 0);
      putLittle<uint64_t>(summary, message_count != 0 ? end_time : 0);
      const std::size_t map_at = openGroup(summary);
      for (const auto& [channel_id, count] : channel_message_counts) {
        putLittle<uint16_t>(summary, channel_id);
        putLittle<uint64_t>(summary, count);
      }
      closeGroup(summary, map_at);
      closeRecord(summary, at);
    }
    group(kStatistics, from);
    from = summary.size();
    for (const ChunkIndex& index : chunk_indexes) {
      const std::size_t at = openRecord(summary, kChunkIndex);
      putLittle<uint64_t>(summary, index.start_time);
      putLittle<uint64_t>(summary, index.end_time);
      putLittle<uint64_t>(summary, index.chunk_offset);
      putLittle<uint64_t>(summary, index.chunk_length);
      const std::size_t map_at = openGroup(summary);
      for (const auto& [channel_id, index_offset] : index.message_index_offsets) {
        putLittle<uint16_t>(summary, channel_id);
        putLittle<uint64_t>(summary, index_offset);
      }
      closeGroup(summary, map_at);
      putLittle<uint64_t>(summary, index.message_index_length);
      putString(summary, compressionName(options.compression));
      putLittle<uint64_t>(summary, index.compressed_size);
      putLittle<uint64_t>(summary, index.uncompressed_size);
      closeRecord(summary, at);
    }
    group(kChunkIndex, from);

    // Fixed before the offset records are added, so it marks where they begin.
    const uint64_t summary_offset_start = summary_start + summary.size();
    for (const Group& g : groups) {
      const std::size_t at = openRecord(summary, kSummaryOffset);
      putU8(summary, g.opcode);
      putLittle<uint64_t>(summary, g.start);
      putLittle<uint64_t>(summary, g.length);
      closeRecord(summary, at);
    }
    // The footer's CRC covers the summary and the footer up to the CRC itself.
    putU8(summary, kFooter);
    // The footer's content has a fixed size of 20 bytes: two 8-byte positions and the 4-byte CRC.
    putLittle<uint64_t>(summary, 8 + 8 + 4);
    putLittle<uint64_t>(summary, summary_start);
    putLittle<uint64_t>(summary, summary_offset_start);
    putLittle<uint32_t>(summary, crc32(0, summary.data(), summary.size()));
    summary.append(reinterpret_cast<const char*>(kMagic), kMagicSize);
    ok = append(summary, false);
  }
  // Closing can report a write error that was held back until now, so it counts as a failure. An
  // error from before keeps its own text.
  if (::close(fd) != 0 && ok) {
    ok = fail("close", errno);
  }
  fd = -1;
  return ok;
}

// Writes the part completely or reports failure. One write call may take just some of the bytes,
// so the loop goes on from where it stopped.
bool Writer::append(const std::string& bytes, bool data_section) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first, because the calls that cut the file back can change errno.
      const int error_number = errno;
      // What was written of this part is no record a reader could use: the file ends where
      // the last whole part ended.
      if (ftruncate(fd, static_cast<off_t>(offset)) == 0) {
        lseek(fd, static_cast<off_t>(offset), SEEK_SET);
      }
      return fail("write", error_number);
    }
    done += static_cast<std::size_t>(n);
  }
  if (data_section) {
    data_crc = crc32(data_crc, bytes.data(), bytes.size());
  }
  // Moves only when the whole part is written, so it is both the base for index positions and the
  // length to cut back to after a failure.
  offset += bytes.size();
  return true;
}

// Returns false so that a caller can pass it straight on as its own result.
bool Writer::fail(const std::string& what, int error_number) {
  failed = true;
  error_text = what + ": " + std::strerror(error_number);
  return false;
}

}  // namespace mcap
}  // namespace tervane_driver
