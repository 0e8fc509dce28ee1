/*
 * Picks the packets of one stream out of an MCAP file and hands out their payloads one at a time.
 * nextRecord pulls messages from the reader, drops those that selected refuses or whose body is
 * not the expected CDR, and returns a pointer into the reader's buffer that holds until the next
 * read. The chosen topic and the flags that limit each warning to one stay set when the file is
 * reopened.
 */
#include "tervane_driver/mcap_replay.hpp"

#include <string>
#include <utility>

namespace tervane_driver {

namespace {

// Codes of ReplayRecords::nextRecord when a file gives nothing more; the first is libpcap's
// code for the end of a capture, so that both replays say the same for the same condition.
constexpr int kEndOfFile = -2;
constexpr int kDamaged = -1;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

const char* McapReplay::topicName(PacketStream stream) {
  return stream == PacketStream::kData ? "tervane_packets" : "tervane_difop_packets";
}

bool McapReplay::isMcapPath(const std::string& path) { return endsWith(path, ".mcap"); }

// A file that cannot be opened does not throw: it is logged, and the first nextRecord then returns
// kDamaged with the reader's text still available to endText.
McapReplay::McapReplay(PacketStream stream, const std::string& file, const ReplayOptions& options,
                       ReplayHooks hooks, LogSink& log)
    : loop(options, std::move(hooks), log), stream(stream), file(file) {
  warnTo(log, "Opening MCAP file %s", file.c_str());
  openFile();
}

bool McapReplay::openFile() {
  if (!reader.open(file)) {
    warnTo(loop.log(), "Error opening tervane socket dump file. %s", reader.error().c_str());
    return false;
  }
  return true;
}

bool McapReplay::reopen() { return openFile(); }

// A topic matches by its full name or by its last part, so "/front/tervane_packets" is taken and
// "my_tervane_packets" is not. The first match is kept, which stops packets of two topics from
// being mixed in one replay.
bool McapReplay::selected(const mcap::ChannelInfo& channel) {
  const std::string name = topicName(stream);
  if (channel.topic != name && !endsWith(channel.topic, "/" + name)) {
    return false;
  }
  if (replayed_topic.empty()) {
    replayed_topic = channel.topic;
  }
  if (channel.topic != replayed_topic) {
    if (!other_topics_reported) {
      other_topics_reported = true;
      warnTo(loop.log(), "%s holds packets on %s and %s: replaying %s only.", file.c_str(),
             replayed_topic.c_str(), channel.topic.c_str(), replayed_topic.c_str());
    }
    return false;
  }
  if (channel.schema_name != kPacketType || channel.message_encoding != "cdr") {
    if (!odd_messages_reported) {
      odd_messages_reported = true;
      warnTo(loop.log(), "Skipping messages on %s that are not %s in CDR.", channel.topic.c_str(),
             kPacketType);
    }
    return false;
  }
  return true;
}

int McapReplay::nextRecord(const uint8_t*& payload) {
  mcap::MessageView message;
  while (true) {
    const mcap::Reader::Result result = reader.next(message);
    if (result == mcap::Reader::kError) {
      return kDamaged;
    }
    if (result == mcap::Reader::kEnd) {
      if (reader.truncated() && !cut_short_reported) {
        cut_short_reported = true;
        warnTo(loop.log(), "%s ends inside a record: replaying the records before it.",
               file.c_str());
      }
      return kEndOfFile;
    }
    if (!selected(*message.channel)) {
      continue;
    }
    // Plain CDR in either byte order; the data bytes are the same in both.
    const bool plain_cdr = message.size >= 4 && message.data[0] == 0 && message.data[1] <= 1;
    // The size check guarantees kPacketSize readable bytes behind the payload pointer. The warning
    // flag is shared with selected, so one skipped message silences both places.
    if (!plain_cdr || message.size < kDataOffset + kPacketSize) {
      if (!odd_messages_reported) {
        odd_messages_reported = true;
        warnTo(loop.log(), "Skipping messages on %s that are not %s in CDR.",
               message.channel->topic.c_str(), kPacketType);
      }
      continue;
    }
    payload = message.data + kDataOffset;
    return 1;
  }
}

// Codes other than kDamaged get the text for a file without usable messages.
std::string McapReplay::endText(int code) {
  if (code == kDamaged) {
    return reader.error();
  }
  return std::string("no message on ") + topicName(stream) + " (" + kPacketType + ")";
}

}  // namespace tervane_driver
