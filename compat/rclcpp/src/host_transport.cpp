/*
 * Gives a DDS participant a transport that appears as UDPv4 but carries messages through shared
 * memory to peers on the same host that can use it. HostSender hands each message to
 * HostTransport::send, which looks up every destination in ShmRoutes, sends by shared memory where
 * a route exists and by UDP elsewhere or when that fails. Routes rest on the offers that shm_offer
 * writes and accepted_shm_port checks. DiscoveryEcho is told what went out by UDP and repeats the
 * opening discovery messages from its own thread, through a function that init attaches and that
 * must be detached before the transport goes.
 */
#include "host_transport.hpp"

#include <fastdds/rtps/network/SenderResource.h>
#include <fastdds/rtps/transport/TransportInterface.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fastdds/rtps/common/LocatorList.hpp>
#include <fastdds/rtps/common/LocatorSelector.hpp>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace rclcpp {
namespace detail {

namespace frtps = eprosima::fastdds::rtps;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::LocatorsIterator;
using eprosima::fastrtps::rtps::octet;
using eprosima::fastrtps::rtps::SenderResource;
using frtps::Locator;
using frtps::LocatorList;
using frtps::TransportReceiverInterface;
using Clock = std::chrono::steady_clock;

namespace {

const char kShmDir[] = "/dev/shm";
// Fast-DDS numbers shared-memory ports after UDP ports (below 65536); ours start far above.
constexpr uint32_t kFirstShmPort = 1u << 20;
constexpr uint32_t kLastShmPort = 0x7fffffffu;

// Port 1048576 gives "/dev/shm/fastrtps_port1048576"; the callers append "_el" for the lock file
// beside it.
std::string port_path(uint32_t port) {
  return std::string(kShmDir) + "/fastrtps_port" + std::to_string(port);
}

// This host's boot and the /dev/shm instance this process sees: two processes can share memory
// exactly when both agree.
std::string read_shm_identity() {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(boot, boot_id);
  struct stat st;
  // An empty identity switches shared memory off: pick_shm_port then returns 0 and
  // accepted_shm_port refuses every offer. The device and inode tell apart containers that share a
  // kernel, and so a boot id, but have their own /dev/shm.
  if (boot_id.empty() || stat(kShmDir, &st) != 0 || access(kShmDir, W_OK) != 0) return {};
  return boot_id + "/" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "/" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// A lock file may outlive its process, but the lock itself does not, so a held lock shows that a
// listener is alive.
bool held_by_a_listener(uint32_t port) {
  const int fd = open((port_path(port) + "_el").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The non-blocking attempt fails while someone else holds a lock. If it succeeds, the lock taken
  // here goes again with close(), so the test leaves nothing behind.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// The IPv4 addresses of this host's interfaces, looked up again when one is asked for that is
// not among them (at most twice a second) and every few seconds (addresses come and go).
class LocalAddresses {
 public:
  static LocalAddresses& instance() {
    static LocalAddresses addresses;
    return addresses;
  }

  // Both the stored and the wanted addresses are raw network-order bytes, so they compare equal
  // without conversion.
  bool contains(const octet* ipv4) {
    uint32_t a;
    std::memcpy(&a, ipv4, 4);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    const bool known = addresses_.count(a) > 0;
    // A known address is believed for 5 s after the last lookup, an unknown one for 500 ms. An
    // address asked for 2 s after a lookup is answered from the set if it is there, and otherwise
    // causes a new lookup.
    if (now - refreshed_ <
        (known ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500))) {
      return known;
    }
    // Set before the lookup, so a failing getifaddrs is not repeated at every call either. The set
    // is then empty, and each address counts as foreign until the next lookup.
    refreshed_ = now;
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        uint32_t v;
        std::memcpy(&v, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        addresses_.insert(v);
      }
      freeifaddrs(list);
    }
    return addresses_.count(a) > 0;
  }

 private:
  std::mutex mutex_;
  std::set<uint32_t> addresses_;
  Clock::time_point refreshed_{};
};

bool from_this_host(const Locator& locator) {
  if (locator.kind != LOCATOR_KIND_UDPv4) return false;
  // A locator has 16 address octets, and an IPv4 address fills the last four. The whole 127 block
  // counts as this host.
  const octet* a = locator.address + 12;
  return a[0] == 127 || LocalAddresses::instance().contains(a);
}

// Discovery multicast heard on lo in loopback-only mode: the socket receives the group from any
// interface where some process joined it, so only datagrams from this host go on.
class FromThisHost : public TransportReceiverInterface {
 public:
  explicit FromThisHost(TransportReceiverInterface* next) : next_(next) {}
  void OnDataReceived(const octet* data, const uint32_t size, const Locator& local,
                      const Locator& remote) override {
    // A datagram from elsewhere is dropped here, before the DDS library sees it.
    if (from_this_host(remote)) next_->OnDataReceived(data, size, local, remote);
  }

 private:
  // Not owned; the receiver has to outlive the channel this filter is opened on.
  TransportReceiverInterface* next_;
};

// Whether an RTPS message carries what a participant that has just started may miss: the
// announcement of a participant (DATA from the SPDP writer) or the first heartbeats of the
// discovery writers that describe its endpoints (publications, subscriptions, liveliness).
bool is_discovery_opening(const octet* data, uint32_t size) {
  // The RTPS header takes 20 bytes, and the submessages follow it. Each one starts with an id, a
  // flags byte and a two-byte length, which the loop uses to step to the next.
  if (size < 20 || std::memcmp(data, "RTPS", 4) != 0) return false;
  static const octet kSpdpWriter[4] = {0x00, 0x01, 0x00, 0xc2};
  static const octet kEdpWriters[][4] = {
      {0x00, 0x00, 0x03, 0xc2}, {0x00, 0x00, 0x04, 0xc2}, {0x00, 0x02, 0x00, 0xc2}};
  for (uint32_t at = 20; at + 4 <= size;) {
    const octet id = data[at];
    // Bit 0 of the flags gives the byte order of the length. With it set, the bytes 0x1c 0x00 mean
    // 28, so a submessage at 20 is followed by one at 20 + 4 + 28 = 52.
    const bool little = (data[at + 1] & 0x01) != 0;
    const uint32_t length =
        little ? data[at + 2] | (data[at + 3] << 8) : (data[at + 2] << 8) | data[at + 3];
    // DATA: extra flags, inline QoS offset, reader, writer. HEARTBEAT: reader, writer.
    if (id == 0x15 && at + 16 <= size && std::memcmp(data + at + 12, kSpdpWriter, 4) == 0) {
      // The writer id is at offset 12: 4 bytes of submessage header, 2 of extra flags, 2 of offset
      // and 4 of reader id.
      return true;
    }
    if (id == 0x07 && at + 12 <= size) {
      // A heartbeat lacks the extra flags and the offset, so its writer id is already at offset 8.
      for (const auto& writer : kEdpWriters) {
        if (std::memcmp(data + at + 8, writer, 4) == 0) return true;
      }
    }
    // In RTPS a zero length can mark a submessage that runs to the end of the message, so the walk
    // has no next position to trust.
    if (length == 0) break;
    at += 4 + length;
  }
  return false;
}

class HostTransport;

// The participant's one sender: it splits each message's destinations between shared memory
// and UDP.
class HostSender : public SenderResource {
 public:
  explicit HostSender(HostTransport& transport);
  void add_locators_to_list(eprosima::fastrtps::rtps::LocatorList_t& locators) const override;

 private:
  HostTransport& transport_;
};

// Questions about locators go to the inner UDP transport, so the DDS library deals in UDP locators
// and is not shown the shared memory side. That inner transport comes from the base descriptor's
// create_transport, called by its qualified name, since the virtual call would build another
// HostTransport.
class HostTransport : public frtps::TransportInterface {
 public:
  explicit HostTransport(const HostTransportDescriptor& descriptor)
      : TransportInterface(LOCATOR_KIND_UDPv4),
        configuration_(descriptor),
        udp_(descriptor.UDPv4TransportDescriptor::create_transport()) {
    // Without a port or a route table shm_ stays null, and send then treats every destination as
    // UDP.
    if (descriptor.shm_port && descriptor.routes) {
      frtps::SharedMemTransportDescriptor shm;
      shm.segment_size(descriptor.shm_segment_size);
      shm_.reset(shm.create_transport());
    }
  }

  ~HostTransport() override {
    // Waits for an echo being sent right now; after it the echo thread can no longer call into
    // this object.
    if (configuration_.echo) configuration_.echo->detach();
    // The senders use the transports below them.
    udp_senders_.clear();
    shm_senders_.clear();
  }

  bool init(const eprosima::fastrtps::rtps::PropertyPolicy* properties) override {
    // UDP is required. Shared memory is an extra: if it fails to start it is dropped and the
    // participant goes on without it.
    if (!udp_ || !udp_->init(properties)) return false;
    if (shm_ && !shm_->init(properties)) shm_.reset();
    if (configuration_.echo) {
      // The echo thread calls this with its send_mutex_ held, and it then takes mutex_. Hence
      // detach(), which needs send_mutex_, must not be called with mutex_ held.
      configuration_.echo->attach(
          [this](const octet* data, uint32_t size, const std::vector<Locator>& to) {
            std::lock_guard<std::mutex> lock(mutex_);
            send_udp(data, size, to, Clock::now() + std::chrono::milliseconds(100));
          });
    }
    return true;
  }

  bool IsInputChannelOpen(const Locator& l) const override { return udp_->IsInputChannelOpen(l); }
  bool IsLocatorSupported(const Locator& l) const override { return udp_->IsLocatorSupported(l); }
  bool is_locator_allowed(const Locator& l) const override { return udp_->is_locator_allowed(l); }
  Locator RemoteToMainLocal(const Locator& remote) const override {
    return udp_->RemoteToMainLocal(remote);
  }

  bool transform_remote_locator(const Locator& remote, Locator& result) const override {
    if (!configuration_.loopback_only || !IsLocatorSupported(remote) ||
        IPLocator::isMulticast(remote)) {
      return udp_->transform_remote_locator(remote, result);
    }
    // A peer on this host listens on every address, 127.0.0.1 included.
    if (!from_this_host(remote)) return false;
    result = remote;
    IPLocator::setIPv4(result, 127, 0, 0, 1);
    return true;
  }

  bool OpenOutputChannel(frtps::SendResourceList& list, const Locator& locator) override {
    if (!IsLocatorSupported(locator)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool opened = udp_->OpenOutputChannel(udp_senders_, locator);
    // One shared memory sender is enough, as the destination port is given with each send.
    if (shm_ && shm_senders_.empty()) {
      shm_->OpenOutputChannel(shm_senders_, Locator(LOCATOR_KIND_SHM, configuration_.shm_port));
    }
    // The library calls this for many locators with the same list. A second HostSender in it would
    // send each message twice, so an existing one is kept.
    for (const auto& sender : list) {
      if (sender->kind() == kind() && dynamic_cast<HostSender*>(sender.get())) return opened;
    }
    list.emplace_back(new HostSender(*this));
    return opened;
  }

  bool OpenInputChannel(const Locator& locator, TransportReceiverInterface* receiver,
                        uint32_t max_message_size) override {
    // The UDP channel the library asked for decides the result; the extra channels below may fail
    // without making the call fail.
    if (!udp_->OpenInputChannel(locator, receiver, max_message_size)) return false;
    if (IPLocator::isMulticast(locator)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Shared memory is opened once, together with a unicast port for user data. If opening fails,
    // shm_listening_ stays false and the next such port tries again.
    if (shm_ && !shm_listening_ &&
        is_port_of(locator.port, configuration_.user_unicast_port_base)) {
      const Locator shm(LOCATOR_KIND_SHM, configuration_.shm_port);
      if (shm_->OpenInputChannel(shm, receiver, max_message_size)) {
        shm_listening_ = true;
        // Filed under the UDP port, so that closing that UDP channel closes this one too.
        extra_inputs_[locator.port].push_back({shm_.get(), shm, nullptr});
      }
    }
    if (configuration_.loopback_only && configuration_.discovery_multicast_port &&
        is_port_of(locator.port, configuration_.metatraffic_unicast_port_base)) {
      // Joined along with the unicast discovery port, and with the filter in front of the
      // receiver. The entry in extra_inputs_ owns the filter, because the channel keeps a plain
      // pointer to it.
      Locator group(LOCATOR_KIND_UDPv4, configuration_.discovery_multicast_port);
      IPLocator::setIPv4(group, 239, 255, 0, 1);
      std::unique_ptr<FromThisHost> filter(new FromThisHost(receiver));
      if (!udp_->IsInputChannelOpen(group) &&
          udp_->OpenInputChannel(group, filter.get(), max_message_size)) {
        extra_inputs_[locator.port].push_back({udp_.get(), group, std::move(filter)});
      }
    }
    return true;
  }

  bool CloseInputChannel(const Locator& locator) override {
    std::vector<ExtraInput> extra;
    {
      // The entries are moved out under the lock but closed without it: a close waits for the
      // receiving thread, which may itself be in send and waiting for mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = extra_inputs_.find(locator.port);
      // A multicast locator can have the same port number, but closing it must not take the extra
      // channels along.
      if (it != extra_inputs_.end() && !IPLocator::isMulticast(locator)) {
        extra = std::move(it->second);
        extra_inputs_.erase(it);
      }
    }
    // Each close waits for the channel's thread, so the filters may go afterwards.
    for (ExtraInput& e : extra) e.transport->CloseInputChannel(e.locator);
    return udp_->CloseInputChannel(locator);
  }

  bool DoInputLocatorsMatch(const Locator& a, const Locator& b) const override {
    return udp_->DoInputLocatorsMatch(a, b);
  }
  LocatorList NormalizeLocator(const Locator& locator) override {
    return udp_->NormalizeLocator(locator);
  }
  void select_locators(eprosima::fastrtps::rtps::LocatorSelector& selector) const override {
    udp_->select_locators(selector);
  }
  bool is_local_locator(const Locator& locator) const override {
    return udp_->is_local_locator(locator);
  }
  frtps::TransportDescriptorInterface* get_configuration() override { return &configuration_; }
  void AddDefaultOutputLocator(LocatorList& list) override { udp_->AddDefaultOutputLocator(list); }
  bool getDefaultMetatrafficMulticastLocators(LocatorList& list, uint32_t port) const override {
    return udp_->getDefaultMetatrafficMulticastLocators(list, port);
  }
  bool getDefaultMetatrafficUnicastLocators(LocatorList& list, uint32_t port) const override {
    return udp_->getDefaultMetatrafficUnicastLocators(list, port);
  }
  bool getDefaultUnicastLocators(LocatorList& list, uint32_t port) const override {
    return udp_->getDefaultUnicastLocators(list, port);
  }
  bool fillMetatrafficMulticastLocator(Locator& locator, uint32_t port) const override {
    return udp_->fillMetatrafficMulticastLocator(locator, port);
  }
  bool fillMetatrafficUnicastLocator(Locator& locator, uint32_t port) const override {
    return udp_->fillMetatrafficUnicastLocator(locator, port);
  }
  bool configureInitialPeerLocator(Locator& locator,
                                   const eprosima::fastrtps::rtps::PortParameters& port_params,
                                   uint32_t domain_id, LocatorList& list) const override {
    return udp_->configureInitialPeerLocator(locator, port_params, domain_id, list);
  }
  bool fillUnicastLocator(Locator& locator, uint32_t well_known_port) const override {
    return udp_->fillUnicastLocator(locator, well_known_port);
  }
  uint32_t max_recv_buffer_size() const override { return udp_->max_recv_buffer_size(); }
  void shutdown() override {
    // Detached first, so the echo does not send through a UDP transport that is shutting down.
    if (configuration_.echo) configuration_.echo->detach();
    udp_->shutdown();
    if (shm_) shm_->shutdown();
  }
  void update_network_interfaces() override { udp_->update_network_interfaces(); }

  // Splits the destinations into two lists and sends each one its own way. With three destinations
  // of which one has a route to port 1048600, to_shm gets that port and to_udp the other two.
  bool send(const octet* data, uint32_t size, LocatorsIterator* begin, LocatorsIterator* end,
            const Clock::time_point& deadline) {
    // Lists of this call's own: the participants a process did not close are closed by the DDS
    // library after the threads' own storage is gone, and still send their last announcements.
    std::vector<Locator> to_shm, shm_peers, to_udp;
    // Moves the caller's own iterator, so on return begin has reached end.
    for (LocatorsIterator& it = *begin; it != *end; ++it) {
      const Locator& destination = *it;
      const uint32_t port = shm_ ? configuration_.routes->find(destination) : 0;
      if (port) {
        to_shm.emplace_back(LOCATOR_KIND_SHM, port);
        // The UDP address is kept beside the port for the fallback below.
        shm_peers.push_back(destination);
      } else {
        to_udp.push_back(destination);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Having no shared memory sender counts as a failure. After any failure all the peers of
    // to_shm get the message by UDP, even those it may have reached, since the result does not
    // tell which port failed; RTPS readers discard a sequence number they already have.
    if (!to_shm.empty()) {
      bool sent = !shm_senders_.empty();
      for (const auto& sender : shm_senders_) {
        eprosima::fastrtps::rtps::Locators b(to_shm.begin()), e(to_shm.end());
        // The send stands before the &&, so an earlier failure does not keep later senders from
        // being tried. The iterators are made anew for each sender because sending moves them.
        sent = sender->send(data, size, &b, &e, deadline) && sent;
      }
      // A port that broke (its owner went): UDP reaches the peer if it is still there.
      if (!sent) to_udp.insert(to_udp.end(), shm_peers.begin(), shm_peers.end());
    }
    // Shared memory needs no say in the result: its failures are in to_udp by now, and an empty
    // list counts as sent.
    const bool sent = send_udp(data, size, to_udp, deadline);
    // Called with mutex_ held, so DiscoveryEcho::sent must not call back into the transport; it
    // queues the copies for its thread instead.
    if (configuration_.echo && !to_udp.empty()) configuration_.echo->sent(data, size, to_udp);
    return sent;
  }

  // Reports the UDP senders' locators alone, in keeping with the UDPv4 kind this transport shows.
  void add_sending_locators(eprosima::fastrtps::rtps::LocatorList_t& locators) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& sender : udp_senders_) sender->add_locators_to_list(locators);
  }

 private:
  struct ExtraInput {
    frtps::TransportInterface* transport;
    Locator locator;
    // Null for the shared memory channel, which needs no filter.
    std::unique_ptr<FromThisHost> filter;
  };

  // With mutex_ held.
  bool send_udp(const octet* data, uint32_t size, const std::vector<Locator>& to,
                const Clock::time_point& deadline) {
    bool sent = true;
    if (to.empty()) return sent;
    for (const auto& sender : udp_senders_) {
      eprosima::fastrtps::rtps::Locators b(to.begin()), e(to.end());
      sent = sender->send(data, size, &b, &e, deadline) && sent;
    }
    return sent;
  }

  // Tells whether a port belongs to the series base, base + gain, base + 2 * gain and so on, one
  // for each participant. With base 7411 and gain 2, 7413 belongs and 7412 does not. A base or
  // gain of 0 matches nothing, and port >= base keeps the unsigned difference from wrapping.
  bool is_port_of(uint32_t port, uint32_t base) const {
    const uint32_t gain = configuration_.participant_port_gain;
    return base && gain && port >= base && (port - base) % gain == 0;
  }

  HostTransportDescriptor configuration_;
  std::unique_ptr<frtps::TransportInterface> udp_;
  std::unique_ptr<frtps::TransportInterface> shm_;
  std::mutex mutex_;
  frtps::SendResourceList udp_senders_;  // where the UDP transport finds its own again
  frtps::SendResourceList shm_senders_;
  bool shm_listening_ = false;
  std::map<uint32_t, std::vector<ExtraInput>> extra_inputs_;  // by the UDP port they came with
};

HostSender::HostSender(HostTransport& transport)
    : SenderResource(transport.kind()), transport_(transport) {
  // Nothing to release here: the channels belong to the senders that HostTransport holds.
  clean_up = [] {};
  // Holds a reference to the transport, which therefore has to outlive the sender.
  send_lambda_ = [&transport](const octet* data, uint32_t size, LocatorsIterator* begin,
                              LocatorsIterator* end, const Clock::time_point& deadline) {
    return transport.send(data, size, begin, end, deadline);
  };
}

void HostSender::add_locators_to_list(eprosima::fastrtps::rtps::LocatorList_t& locators) const {
  transport_.add_sending_locators(locators);
}

}  // namespace

const char kShmOfferProperty[] = "tervane.compat.shm";

// Worked out at the first call and kept for the life of the process, so the offers made and the
// offers checked use the same identity.
const std::string& shm_identity() {
  static const std::string identity = read_shm_identity();
  return identity;
}

// The leading 1 is part of what a peer compares, so an offer that starts otherwise is refused. The
// full form is "1/boot id/device/inode/port".
std::string shm_offer(uint32_t shm_port) {
  return "1/" + shm_identity() + "/" + std::to_string(shm_port);
}

// Returns the port a peer offers if this process can reach it, else 0. The peer must name the same
// boot and /dev/shm, and its listener must still be alive.
uint32_t accepted_shm_port(const std::string& offer) {
  const std::string& identity = shm_identity();
  const std::string prefix = "1/" + identity + "/";
  if (identity.empty() || offer.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string number = offer.substr(prefix.size());
  // Digits alone, and at most ten of them, keep stoull from throwing; the highest port,
  // 2147483647, has ten.
  if (number.empty() || number.size() > 10 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  // Ten digits can exceed 32 bits, as 9999999999 does, so the range is checked in the wide type
  // before the cast.
  const unsigned long long port = std::stoull(number);
  if (port < kFirstShmPort || port > kLastShmPort) return 0;
  return held_by_a_listener(static_cast<uint32_t>(port)) ? static_cast<uint32_t>(port) : 0;
}

// Tries 16 random ports and returns 0, meaning no shared memory, if none is free.
uint32_t pick_shm_port() {
  if (shm_identity().empty()) return 0;
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<uint32_t> pick(kFirstShmPort, kLastShmPort);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t port = pick(random);
    const std::string path = port_path(port);
    // Both files must be absent, so ports whose files were left behind by a dead process are
    // passed over as well.
    if (access(path.c_str(), F_OK) != 0 && access((path + "_el").c_str(), F_OK) != 0) return port;
  }
  return 0;
}

// The locator's kind is not part of the key, so callers sort out anything but UDPv4 first.
ShmRoutes::Key ShmRoutes::key(const Locator& locator) {
  Key k;
  std::memcpy(k.first.data(), locator.address, 16);
  k.second = locator.port;
  return k;
}

void ShmRoutes::set(const GuidPrefix& peer, const std::vector<Locator>& locators,
                    uint32_t shm_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Locator& locator : locators) {
    // A multicast address stands for many receivers, so it cannot lead to the port of one peer.
    if (locator.kind != LOCATOR_KIND_UDPv4 || IPLocator::isMulticast(locator)) continue;
    if (shm_port) {
      // Replaces an older entry: when a new participant appears at an address that was used
      // before, the route follows the new one.
      routes_[key(locator)] = Route{peer, shm_port};
    } else {
      routes_.erase(key(locator));
    }
  }
}

// Compares the stored peer rather than the address, so a route that a newer peer has taken over
// survives when the older one is forgotten.
void ShmRoutes::forget(const GuidPrefix& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = routes_.begin(); it != routes_.end();) {
    it = it->second.peer == peer ? routes_.erase(it) : std::next(it);
  }
}

// Returns 0 when there is no route, which send reads as "use UDP".
uint32_t ShmRoutes::find(const Locator& destination) const {
  if (destination.kind != LOCATOR_KIND_UDPv4) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = routes_.find(key(destination));
  return it == routes_.end() ? 0 : it->second.shm_port;
}

// The join is outside the lock because run() needs mutex_ to see stop_ and leave. Copies still
// pending are thrown away, and the thread may never have been started.
DiscoveryEcho::~DiscoveryEcho() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DiscoveryEcho::attach(SendFunction send) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_ = std::move(send);
}

// run() holds send_mutex_ while it sends, so this returns after a send under way has ended, and
// later copies find no function and are dropped.
void DiscoveryEcho::detach() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_ = nullptr;
}

// Remembers an opening message for peers that new_peer may report shortly, and schedules copies at
// once for destinations that are armed already.
void DiscoveryEcho::sent(const octet* data, uint32_t size, const std::vector<Locator>& to) {
  if (!is_discovery_opening(data, size)) return;
  std::vector<Locator> unicast;
  for (const Locator& l : to) {
    if (!IPLocator::isMulticast(l)) unicast.push_back(l);
  }
  if (unicast.empty()) return;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  while (!recent_.empty() && now - recent_.front().at > kRecent) recent_.pop_front();
  // Only the unicast destinations are stored, as those are what new_peer compares with the
  // addresses of a peer.
  recent_.push_back({now, std::vector<octet>(data, data + size), unicast});
  std::vector<Locator> armed;
  for (const Locator& l : unicast) {
    const auto it = armed_.find(ShmRoutes::key(l));
    if (it != armed_.end() && it->second > now) armed.push_back(l);
  }
  if (!armed.empty()) schedule(recent_.back().bytes, armed, now);
}

// Covers both sides of the moment a peer becomes known: its addresses are armed for messages still
// to come, and recent ones that went to them are scheduled again.
void DiscoveryEcho::new_peer(const std::vector<Locator>& metatraffic) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops expired entries here, so peers that left do not pile up in the map.
  for (auto it = armed_.begin(); it != armed_.end();) {
    it = it->second <= now ? armed_.erase(it) : std::next(it);
  }
  std::set<ShmRoutes::Key> peer;
  for (const Locator& l : metatraffic) {
    if (l.kind != LOCATOR_KIND_UDPv4 || IPLocator::isMulticast(l)) continue;
    peer.insert(ShmRoutes::key(l));
    armed_[ShmRoutes::key(l)] = now + kArmed;
  }
  // What went to it just before we knew it: our answer and the heartbeats of our discovery
  // writers were sent while it was being taken in.
  for (const Sent& s : recent_) {
    // Old messages are removed when sent() records another one, so the list can still hold some
    // that are out of date.
    if (now - s.at > kRecent) continue;
    std::vector<Locator> to;
    for (const Locator& l : s.to) {
      if (peer.count(ShmRoutes::key(l))) to.push_back(l);
    }
    if (!to.empty()) schedule(s.bytes, to, now);
  }
}

// The caller must hold mutex_. Each call queues two copies, one after kFirstCopy and one after
// kSecondCopy, and the thread is started the first time there is something to send.
void DiscoveryEcho::schedule(const std::vector<octet>& bytes, const std::vector<Locator>& to,
                             Clock::time_point now) {
  if (stop_) return;
  for (const auto delay : {kFirstCopy, kSecondCopy}) pending_.push_back({now + delay, bytes, to});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void DiscoveryEcho::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // The two delays mix the order of the queue, so the earliest copy has to be searched for.
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const Pending& a, const Pending& b) { return a.due < b.due; });
    // A copy: the queue may grow, and move, while this thread waits.
    const Clock::time_point due = next->due;
    if (Clock::now() < due) {
      // May wake early because something was added; going round again picks whichever copy is due
      // first by then.
      cv_.wait_until(lock, due);
      continue;
    }
    // Taken out of the queue before unlocking, since another thread may add to the queue and
    // invalidate the iterator.
    Pending p = std::move(*next);
    pending_.erase(next);
    // Sending takes the transport's mutex_, and the transport calls sent(), which needs this one,
    // while holding its own. Keeping this lock during the send could make the two threads wait for
    // each other for good.
    lock.unlock();
    {
      std::lock_guard<std::mutex> send_lock(send_mutex_);
      if (send_) send_(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), p.to);
    }
    lock.lock();
  }
}

// The caller owns the result, which works on its own copy of this descriptor.
frtps::TransportInterface* HostTransportDescriptor::create_transport() const {
  return new HostTransport(*this);
}

}  // namespace detail
}  // namespace rclcpp
