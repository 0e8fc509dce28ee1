// Runs the independent MCAP reader (mcap_check/check.cjs on Node.js, with @mcap/core and
// @foxglove/rosmsg2-serialization) on a file and gives back what it found, for the tests of the
// recorder and of the files the replay reads. Nothing here reads MCAP itself.
#ifndef TERVANE_DRIVER__TEST__MCAP_CHECK_HPP_
#define TERVANE_DRIVER__TEST__MCAP_CHECK_HPP_

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

#if !defined(TERVANE_NODE) || !defined(TERVANE_MCAP_CHECK_SCRIPT) || \
    !defined(TERVANE_MCAP_CHECK_MODULES)
#error "TERVANE_NODE, TERVANE_MCAP_CHECK_SCRIPT and TERVANE_MCAP_CHECK_MODULES must be defined"
#endif

namespace mcap_check {

struct Message {
  std::string topic;
  std::string schema;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  uint32_t sequence = 0;
  std::size_t size = 0;
  // Each decoded leaf by its path ("header.frame_id"); strings keep their JSON quotes.
  std::map<std::string, std::string> fields;
  // Each typed array (uint8[] and the like) by its path, its bytes as they are in memory.
  std::map<std::string, std::vector<uint8_t>> blobs;
};

struct Channel {
  std::string topic;
  std::string encoding;
  std::string schema;
  std::string schema_encoding;
  uint64_t count = 0;
};

struct Result {
  int status = -1;     // the reader's exit status: 0 when it read the whole file
  std::string output;  // what it printed (its error)
  std::string profile;
  std::string library;
  std::size_t chunks = 0;
  std::string compression;  // of the chunks, e.g. "zstd"
  std::string statistics;   // the statistics line
  std::map<uint16_t, Channel> channels;
  std::vector<Message> messages;
  bool complete = false;  // --scan: the reader met the footer and the closing magic
};

namespace detail {

inline std::string value(const std::string& line, const std::string& key) {
  const std::string tag = " " + key + "=";
  const std::size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  const std::size_t from = at + tag.size();
  return line.substr(from, line.find(' ', from) - from);
}

}  // namespace detail

// Reads `file` through its summary and index, or from its start as a stream (`scan`).
inline Result read(const std::string& file, bool scan = false) {
  Result result;
  char pattern[] = "/tmp/tervane_mcap_check.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return result;
  const std::string dir = pattern;
  setenv("NODE_PATH", TERVANE_MCAP_CHECK_MODULES, 1);
  std::vector<std::string> args = {TERVANE_NODE, TERVANE_MCAP_CHECK_SCRIPT, file, dir};
  if (scan) args.push_back("--scan");
  ChildProcess reader(args);
  result.status = reader.waitForExit(std::chrono::seconds(120));
  result.output = reader.output();
  std::ifstream blob_file(dir + "/blobs.bin", std::ios::binary);
  const std::vector<uint8_t> blobs((std::istreambuf_iterator<char>(blob_file)),
                                   std::istreambuf_iterator<char>());
  std::ifstream summary(dir + "/summary.txt");
  std::string line;
  while (std::getline(summary, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "profile") {
      words >> result.profile;
    } else if (kind == "library") {
      words >> result.library;
    } else if (kind == "chunks") {
      words >> result.chunks;
    } else if (kind == "compression") {
      words >> result.compression;
    } else if (kind == "statistics") {
      result.statistics = line.substr(kind.size() + 1);
    } else if (kind == "complete") {
      std::string flag;
      words >> flag;
      result.complete = flag == "true";
    } else if (kind == "channel") {
      uint16_t id = 0;
      words >> id;
      Channel& c = result.channels[id];
      c.topic = detail::value(line, "topic");
      c.encoding = detail::value(line, "encoding");
      c.schema = detail::value(line, "schema");
      c.schema_encoding = detail::value(line, "schema_encoding");
      c.count = std::stoull(detail::value(line, "count"));
    } else if (kind == "message") {
      Message m;
      m.topic = detail::value(line, "topic");
      m.schema = detail::value(line, "schema");
      m.log_time = std::stoull(detail::value(line, "log_time"));
      m.publish_time = std::stoull(detail::value(line, "publish_time"));
      m.sequence = static_cast<uint32_t>(std::stoul(detail::value(line, "sequence")));
      m.size = std::stoull(detail::value(line, "size"));
      result.messages.push_back(std::move(m));
    } else if (kind == "field" && !result.messages.empty()) {
      std::size_t index = 0;
      std::string path;
      words >> index >> path;
      std::string rest;
      std::getline(words, rest);
      result.messages.back().fields[path] = rest.empty() ? rest : rest.substr(1);
    } else if (kind == "blob" && !result.messages.empty()) {
      std::size_t index = 0;
      std::string path;
      std::size_t offset = 0;
      std::size_t length = 0;
      words >> index >> path >> offset >> length;
      if (offset + length <= blobs.size()) {
        result.messages.back().blobs[path].assign(blobs.begin() + offset,
                                                  blobs.begin() + offset + length);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}

// The messages of one topic.
inline std::vector<const Message*> onTopic(const Result& result, const std::string& topic) {
  std::vector<const Message*> found;
  for (const Message& m : result.messages) {
    if (m.topic == topic) found.push_back(&m);
  }
  return found;
}

}  // namespace mcap_check

#endif  // TERVANE_DRIVER__TEST__MCAP_CHECK_HPP_
