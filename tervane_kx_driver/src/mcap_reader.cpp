/*
 * Walks an MCAP file from front to back and hands out one message per call of next. A record is
 * read whole into one buffer; a chunk is unpacked into a second one, whose records are used up
 * before the file is read further. Schema and channel records fill maps in which later messages
 * are looked up, so a channel must come before its messages. A message view points into these
 * buffers and the channel map, so it must be used before the reader is advanced, reopened or
 * destroyed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "tervane_driver/mcap/format.hpp"
#include "tervane_driver/mcap/reader.hpp"

namespace tervane_driver {
namespace mcap {

namespace {

// Reads the fixed fields and strings of a record's content, never past its end.
class Fields {
 public:
  Fields(const uint8_t* data, std::size_t size) : data(data), size(size) {}

  // Builds the value from its lowest byte up, whatever the host's byte order: the bytes 34 12 give
  // 0x1234. On failure neither the value nor the position changes.
  template <typename T>
  bool little(T& value) {
    // The position never passes size, so this subtraction cannot wrap, whereas adding to the
    // position could.
    if (size - at < sizeof(T)) {
      return false;
    }
    uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      v |= uint64_t{data[at + i]} << (8 * i);
    }
    value = static_cast<T>(v);
    at += sizeof(T);
    return true;
  }

  // If the length is read but the bytes are missing, the position has already moved past the
  // length; callers give up on the record then.
  bool text(std::string& value) {
    uint32_t length = 0;
    if (!little(length) || size - at < length) {
      return false;
    }
    value.assign(reinterpret_cast<const char*>(data + at), length);
    at += length;
    return true;
  }

  bool skip(std::size_t length) {
    if (size - at < length) {
      return false;
    }
    at += length;
    return true;
  }

  const uint8_t* here() const { return data + at; }
  std::size_t left() const { return size - at; }

 private:
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

Reader::Reader() : read_buffer(new char[kReadBufferSize]) {}

Reader::~Reader() { close(); }

// Can be called repeatedly. The null pointer makes a later next return kError.
void Reader::close() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

// Resets what an earlier file left behind, so the same reader can be opened again to replay from
// the start.
bool Reader::open(const std::string& path) {
  close();
  error_text.clear();
  cut_short = false;
  finished = false;
  schemas.clear();
  channels.clear();
  chunk.clear();
  chunk_position = 0;
  in_chunk = false;
  file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error_text = path + ": " + std::strerror(errno);
    return false;
  }
  // This must come before the first read, and the buffer must outlive the stream; the destructor
  // therefore closes the file before the members go away.
  std::setvbuf(file, read_buffer.get(), _IOFBF, kReadBufferSize);
  struct stat status {};
  // A size of 0 stands for unknown and turns off the length check in readRecord.
  file_size = fstat(fileno(file), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  uint8_t magic[kMagicSize];
  const std::size_t got = std::fread(magic, 1, kMagicSize, file);
  if (got != kMagicSize || std::memcmp(magic, kMagic, kMagicSize) != 0) {
    error_text =
        std::ferror(file) != 0 ? path + ": " + std::strerror(errno) : path + ": not an MCAP file";
    close();
    return false;
  }
  return true;
}

// Ends the reading for good: with finished and the text both set, later calls of next keep
// returning kError.
Reader::Result Reader::fail(const std::string& text) {
  error_text = text;
  finished = true;
  return kError;
}

// Here kGotMessage means that a whole record was read, whatever its kind; kEnd means that the file
// gives no more.
Reader::Result Reader::readRecord(uint8_t& opcode, std::string& content) {
  uint8_t prefix[kRecordPrefixSize];
  const std::size_t got = std::fread(prefix, 1, sizeof(prefix), file);
  if (got != sizeof(prefix)) {
    if (std::ferror(file) != 0) {
      return fail(std::string("read error: ") + std::strerror(errno));
    }
    // A file that ends between two records was closed between two chunks; one that ends
    // inside a record prefix was cut short.
    cut_short = got != 0;
    return kEnd;
  }
  opcode = prefix[0];
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) {
    length |= uint64_t{prefix[1 + i]} << (8 * i);
  }
  // The limit keeps a damaged length from turning into a huge allocation below.
  if (opcode == 0 || length > kLargestRecord) {
    return fail("damaged record (opcode " + std::to_string(opcode) + ", length " +
                std::to_string(length) + ")");
  }
  // A record longer than what is left of the file is one that the file cuts short; nothing is
  // allocated for it.
  const long position = std::ftell(file);
  const uint64_t left = position >= 0 && static_cast<uint64_t>(position) <= file_size
                            ? file_size - static_cast<uint64_t>(position)
                            : 0;
  // In a file of 1000 bytes, a record of length 200 whose content starts at 900 has 100 bytes left
  // and counts as cut short. If the size is unknown, the short read below finds the same thing.
  if (position >= 0 && file_size != 0 && length > left) {
    cut_short = true;
    return kEnd;
  }
  content.resize(static_cast<std::size_t>(length));
  if (length != 0 && std::fread(content.data(), 1, content.size(), file) != content.size()) {
    if (std::ferror(file) != 0) {
      return fail(std::string("read error: ") + std::strerror(errno));
    }
    cut_short = true;
    return kEnd;
  }
  return kGotMessage;
}

// The schema's own data stays unread, as messages need just its name and encoding. Id 0 is how a
// channel says it has no schema, so nothing is stored under it.
bool Reader::takeSchema(const uint8_t* data, std::size_t size) {
  Fields f(data, size);
  uint16_t id = 0;
  Schema schema;
  if (!f.little(id) || !f.text(schema.name) || !f.text(schema.encoding)) {
    return false;
  }
  if (id != 0) {
    schemas[id] = std::move(schema);
  }
  return true;
}

bool Reader::takeChannel(const uint8_t* data, std::size_t size) {
  Fields f(data, size);
  ChannelInfo channel;
  uint16_t schema_id = 0;
  if (!f.little(channel.id) || !f.little(schema_id) || !f.text(channel.topic) ||
      !f.text(channel.message_encoding)) {
    return false;
  }
  // Taken before the channel is moved into the map. A repeated channel record replaces the earlier
  // entry, and its schema names are looked up again at the next message.
  const uint16_t id = channel.id;
  channels[id] = {std::move(channel), schema_id};
  return true;
}

bool Reader::openChunk(const std::string& content) {
  Fields f(bytesOf(content), content.size());
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc = 0;
  std::string compression_name;
  uint64_t records_size = 0;
  if (!f.little(start_time) || !f.little(end_time) || !f.little(uncompressed_size) ||
      !f.little(crc) || !f.text(compression_name) || !f.little(records_size) ||
      records_size > f.left()) {
    fail("damaged chunk");
    return false;
  }
  // Checked here because decompress allocates this many bytes.
  if (uncompressed_size > kLargestRecord) {
    fail("chunk of " + std::to_string(uncompressed_size) + " bytes");
    return false;
  }
  Compression compression = Compression::kNone;
  if (!compressionFromName(compression_name, compression)) {
    fail("chunk compressed with \"" + compression_name + "\", which this build cannot read");
    return false;
  }
  std::string reason;
  if (!decompress(compression, f.here(), static_cast<std::size_t>(records_size),
                  static_cast<std::size_t>(uncompressed_size), chunk, reason)) {
    fail("damaged chunk: " + reason);
    return false;
  }
  // A stored CRC of 0 means that none was given. The sum is over the unpacked records, so it can
  // be checked only after decompression.
  if (crc != 0 && crc32(0, chunk.data(), chunk.size()) != crc) {
    fail("damaged chunk: its CRC does not match");
    return false;
  }
  chunk_position = 0;
  in_chunk = true;
  return true;
}

// Takes one record from a chunk or from the file itself. kEnd means here that the record held no
// message and the caller should go on, not that the file is over.
Reader::Result Reader::handle(uint8_t opcode, const uint8_t* data, std::size_t size,
                              MessageView& message) {
  switch (opcode) {
    case mcap::kSchema:
      return takeSchema(data, size) ? kEnd : fail("damaged schema record");
    case mcap::kChannel:
      return takeChannel(data, size) ? kEnd : fail("damaged channel record");
    case mcap::kMessage: {
      Fields f(data, size);
      uint16_t channel_id = 0;
      if (!f.little(channel_id) || !f.little(message.sequence) || !f.little(message.log_time) ||
          !f.little(message.publish_time)) {
        return fail("damaged message record");
      }
      auto it = channels.find(channel_id);
      if (it == channels.end()) {
        return fail("message on channel " + std::to_string(channel_id) +
                    " before its channel record");
      }
      ChannelInfo& channel = it->second.first;
      // The schema may come after the channel in a file that another writer laid out.
      if (channel.schema_name.empty() && it->second.second != 0) {
        auto schema = schemas.find(it->second.second);
        if (schema != schemas.end()) {
          channel.schema_name = schema->second.name;
          channel.schema_encoding = schema->second.encoding;
        }
      }
      // Nothing is copied: the view refers to the map entry and to the buffer that holds the
      // record.
      message.channel = &channel;
      message.data = f.here();
      message.size = f.left();
      return kGotMessage;
    }
    default:
      // Indexes, attachments, metadata and records of later versions carry no message.
      return kEnd;
  }
}

Reader::Result Reader::next(MessageView& message) {
  if (file == nullptr) {
    return kError;
  }
  // Repeated calls after the end give the same answer; the error text tells a clean end from a
  // failure.
  if (finished) {
    return error_text.empty() ? kEnd : kError;
  }
  while (true) {
    if (in_chunk) {
      // With nothing left the chunk is done and the file is read on; a few bytes too short for a
      // record prefix mean damage.
      if (chunk.size() - chunk_position < kRecordPrefixSize) {
        in_chunk = false;
        if (chunk.size() != chunk_position) {
          return fail("damaged chunk: a record is cut short");
        }
        continue;
      }
      const auto* p = bytesOf(chunk) + chunk_position;
      const uint8_t opcode = p[0];
      uint64_t length = 0;
      for (int i = 0; i < 8; ++i) {
        length |= uint64_t{p[1 + i]} << (8 * i);
      }
      // The length is compared with what remains instead of being added to the position, so a huge
      // value cannot overflow. The check above ensures that the prefix itself fits.
      if (length > chunk.size() - chunk_position - kRecordPrefixSize) {
        return fail("damaged chunk: a record runs past its end");
      }
      // Moved on before the record is handled, so the next call starts behind a message that is
      // returned now.
      chunk_position += kRecordPrefixSize + static_cast<std::size_t>(length);
      const Result result = handle(opcode, p + kRecordPrefixSize, length, message);
      if (result != kEnd || finished) {
        return result;
      }
      continue;
    }
    uint8_t opcode = 0;
    const Result read = readRecord(opcode, record);
    if (read != kGotMessage) {
      finished = true;
      return read;
    }
    // The summary behind the data repeats schemas and channels and holds no messages, so reading
    // stops here.
    if (opcode == mcap::kDataEnd || opcode == mcap::kFooter) {
      finished = true;
      return kEnd;
    }
    if (opcode == mcap::kChunk) {
      if (!openChunk(record)) {
        return kError;
      }
      continue;
    }
    const Result result = handle(opcode, bytesOf(record), record.size(), message);
    if (result != kEnd || finished) {
      return result;
    }
  }
}

}  // namespace mcap
}  // namespace tervane_driver
