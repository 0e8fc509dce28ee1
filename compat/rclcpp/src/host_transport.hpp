// The participant's one transport: UDPv4, with user data to peers of this runtime on the same host
// moved through shared memory instead.
//
// Fast-DDS versions cannot share memory with each other (ROS 2 Humble ships 2.6, Debian 2.9; a
// 2.9 process that opens a 2.6 port aborts in boost.interprocess). So no shared-memory locator is
// ever announced, and no announced one is used: this transport listens on a shared-memory port of
// a number no Fast-DDS derives from UDP ports, and tells its peers so in a participant property.
// A peer that carries the property, lives on the same host with the same /dev/shm and really
// listens there gets its user data through that port; every other peer gets UDP.
//
// On loopback only, it also keeps everything on this host: a peer's address of this host becomes
// 127.0.0.1 (where its sockets listen too), any other address is refused, and discovery multicast
// is heard on lo, from this host's addresses only, without being announced.
#ifndef RCLCPP__SRC__HOST_TRANSPORT_HPP_
#define RCLCPP__SRC__HOST_TRANSPORT_HPP_

#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/Locator.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rclcpp {
namespace detail {

// The name of the participant property that offers shared memory, and its value: this host's
// boot, the /dev/shm it shares, and the port.
extern const char kShmOfferProperty[];
std::string shm_offer(uint32_t shm_port);
// This host's boot and the /dev/shm this process sees ("<boot id>/<device>/<inode>"): two
// processes can share memory exactly when theirs are equal. Empty when this process cannot.
const std::string& shm_identity();
// The port of an offer, if it was made on this host, in this /dev/shm, and a live listener holds
// that port; 0 otherwise.
uint32_t accepted_shm_port(const std::string& offer);
// A port number for this participant's shared-memory listener: above every port a UDP-based
// number can take, and free in /dev/shm. 0 when this process cannot share memory.
uint32_t pick_shm_port();

// Which UDP locators of which peers get their user data through shared memory, and where.
class ShmRoutes {
 public:
  using Locator = eprosima::fastdds::rtps::Locator;
  using GuidPrefix = eprosima::fastrtps::rtps::GuidPrefix_t;

  // The peer's unicast locators now lead to shm_port; 0 drops what they led to, whoever set it.
  void set(const GuidPrefix& peer, const std::vector<Locator>& locators, uint32_t shm_port);
  void forget(const GuidPrefix& peer);
  // The shared-memory port for this destination, or 0.
  uint32_t find(const Locator& destination) const;

  using Key = std::pair<std::array<uint8_t, 16>, uint32_t>;
  static Key key(const Locator& locator);

 private:
  struct Route {
    GuidPrefix peer;
    uint32_t shm_port;
  };

  mutable std::mutex mutex_;
  std::map<Key, Route> routes_;
};

// A participant that starts answers our announcement and our discovery heartbeats at once, but
// it starts listening a moment after sending its first announcement (Fast-DDS) or takes a moment
// to take ours in (Cyclone): what we send it first may be lost, and it would hear of us only with
// our next periodic announcement or discovery heartbeat, up to seconds later. So what went to a
// new peer shortly before we knew it, and what goes to it in the moment after, goes twice more a
// little later; a copy changes nothing for a peer that heard the first (a heartbeat counts once).
class DiscoveryEcho {
 public:
  using Locator = eprosima::fastdds::rtps::Locator;
  using SendFunction =
      std::function<void(const uint8_t* data, uint32_t size, const std::vector<Locator>& to)>;

  ~DiscoveryEcho();
  // The transport's UDP sending, and its end.
  void attach(SendFunction send);
  void detach();
  // Each message the transport sends over UDP; only announcements and discovery heartbeats count.
  void sent(const uint8_t* data, uint32_t size, const std::vector<Locator>& to);
  // A participant we have just discovered, with its discovery (metatraffic) unicast locators.
  void new_peer(const std::vector<Locator>& metatraffic);

 private:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
    std::vector<Locator> to;
  };
  struct Pending {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    std::vector<Locator> to;
  };
  static constexpr std::chrono::milliseconds kRecent{100};
  static constexpr std::chrono::milliseconds kArmed{300};
  static constexpr std::chrono::milliseconds kFirstCopy{30};
  static constexpr std::chrono::milliseconds kSecondCopy{150};

  void schedule(const std::vector<uint8_t>& bytes, const std::vector<Locator>& to,
                Clock::time_point now);  // with mutex_ held
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Sent> recent_;
  std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, Clock::time_point> armed_;
  std::vector<Pending> pending_;
  bool stop_ = false;
  std::thread thread_;
  std::mutex send_mutex_;
  SendFunction send_;
};

struct HostTransportDescriptor : public eprosima::fastdds::rtps::UDPv4TransportDescriptor {
  // The UDP part is this descriptor's UDPv4 settings.
  eprosima::fastdds::rtps::TransportInterface* create_transport() const override;

  bool loopback_only = true;
  // Heard on lo in loopback-only mode: 7400 + 250 * domain, where nodes announce themselves.
  uint32_t discovery_multicast_port = 0;
  // Which of the participant's UDP input ports carry discovery and which user data: first port,
  // and the step between participant ids (the port numbering of the participant's attributes).
  uint32_t metatraffic_unicast_port_base = 0;
  uint32_t user_unicast_port_base = 0;
  uint32_t participant_port_gain = 2;

  // 0: no shared memory at all.
  uint32_t shm_port = 0;
  uint32_t shm_segment_size = 0;
  std::shared_ptr<ShmRoutes> routes;
  std::shared_ptr<DiscoveryEcho> echo;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__HOST_TRANSPORT_HPP_
