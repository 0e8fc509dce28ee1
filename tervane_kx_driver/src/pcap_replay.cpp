#include "tervane_driver/pcap_replay.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tervane_driver/ipv4_address.hpp"
#include "tervane_driver/protocol.hpp"

namespace tervane_driver {

namespace {

// libpcap reads a capture through stdio, record by record. With the default
// buffer of one file-system block that is a read system call every three
// records, thousands a second at the device's rate; `buffer` (of
// kReadBufferSize bytes, outliving the handle) makes it one every few dozen.
// "-" is libpcap's name for the standard input, which it opens itself.
pcap_t* openCapture(const std::string& path, char* buffer, char* errbuf) {
  if (path == "-") {
    return pcap_open_offline(path.c_str(), errbuf);
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  std::setvbuf(file, buffer, _IOFBF, PcapReplay::kReadBufferSize);
  // On success the handle owns the file and pcap_close closes it.
  pcap_t* handle = pcap_fopen_offline(file, errbuf);
  if (handle == nullptr) {
    std::fclose(file);
  }
  return handle;
}

}  // namespace

PcapReplay::PcapReplay(uint16_t port, const std::string& device_ip, const std::string& pcap_file,
                       const Options& options, Hooks hooks, LogSink& log)
    : loop(options, std::move(hooks), log),
      port(port),
      device_ip(device_ip),
      pcap_file(pcap_file),
      read_buffer(new char[kReadBufferSize]) {
  warn("Opening PCAP file %s", pcap_file.c_str());
  if (!openFile()) {
    return;
  }
  buildFilter();
}

PcapReplay::~PcapReplay() {
  if (filter_compiled) {
    pcap_freecode(&packet_filter);
  }
  if (pcap_handle != nullptr) {
    pcap_close(pcap_handle);
  }
}

bool PcapReplay::openFile() {
  errbuf[0] = '\0';
  pcap_handle = openCapture(pcap_file, read_buffer.get(), errbuf);
  if (pcap_handle == nullptr) {
    warn("Error opening tervane socket dump file. %s", errbuf);
    return false;
  }
  return true;
}

void PcapReplay::buildFilter() {
  // With no device address every record is taken and the filter is never
  // consulted, so a link type libpcap cannot filter is no reason to refuse it.
  if (device_ip.empty()) {
    filter_ready = true;
    return;
  }
  // libpcap resolves host names, so anything but a dotted address would turn
  // the filter into a name lookup; and it reads "010" as octal, where the
  // device means 10.
  const std::optional<ipv4::Octets> address = ipv4::parse(device_ip);
  if (!address) {
    warn("Cannot filter tervane packets: device address %s is not a dotted IPv4 address.",
         device_ip.c_str());
    return;
  }
  filter_expression =
      "src host " + ipv4::canonical(*address) + " && udp dst port " + std::to_string(port);
  if (pcap_compile(pcap_handle, &packet_filter, filter_expression.c_str(), 1,
                   PCAP_NETMASK_UNKNOWN) == PCAP_ERROR) {
    warn("Cannot compile tervane packet filter \"%s\": %s", filter_expression.c_str(),
         pcap_geterr(pcap_handle));
    return;
  }
  filter_compiled = true;
  filter_ready = true;
}

bool PcapReplay::ready() const { return pcap_handle != nullptr && filter_ready; }

int PcapReplay::nextRecord(const uint8_t*& payload) {
  while (true) {
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    const int result = pcap_next_ex(pcap_handle, &header, &bytes);
    if (result != 1) {
      return result;
    }
    // With no device address every record is taken, whatever its port.
    if (filter_compiled && pcap_offline_filter(&packet_filter, header, bytes) == 0) {
      continue;
    }
    if (header->caplen < kRecordSize) {
      if (!short_record_reported) {
        short_record_reported = true;
        warn("Skipping records shorter than %zu captured bytes in %s.", kRecordSize,
             pcap_file.c_str());
      }
      continue;
    }
    payload = bytes + kPayloadOffset;
    return 1;
  }
}

std::string PcapReplay::endText(int code) {
  // At the end of the file libpcap leaves no text: the reason is that nothing in the file was
  // for this source.
  if (code == PCAP_ERROR_BREAK) {
    return noMatchText();
  }
  return pcap_geterr(pcap_handle);
}

bool PcapReplay::reopen() {
  pcap_close(pcap_handle);
  pcap_handle = nullptr;
  return openFile();
}

std::string PcapReplay::noMatchText() const {
  if (filter_compiled) {
    return "no record matched \"" + filter_expression + "\"";
  }
  return "no record matched (the file holds no whole record)";
}

void PcapReplay::warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vwarnTo(loop.log(), format, args);
  va_end(args);
}

}  // namespace tervane_driver
