// tervane_config: calls one of the driver's nine configuration services from the command line,
//   tervane_config set_frame_rate 50
//   tervane_config set_time_service ntp 10.0.0.1
// prints the result and exits 0 when the driver answered result = true, 1 when it answered
// false, 2 when the service is not there (or did not answer), 3 on bad arguments.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <string>
#include <vector>

#include "tervane_driver/service_names.hpp"
#include "tervane_kx_driver/srv/angle_distortion_correction.hpp"
#include "tervane_kx_driver/srv/data_ip.hpp"
#include "tervane_kx_driver/srv/data_port.hpp"
#include "tervane_kx_driver/srv/destination_ip.hpp"
#include "tervane_kx_driver/srv/dev_port.hpp"
#include "tervane_kx_driver/srv/frame_rate.hpp"
#include "tervane_kx_driver/srv/invalid_data.hpp"
#include "tervane_kx_driver/srv/standby_mode.hpp"
#include "tervane_kx_driver/srv/time_service.hpp"

namespace srv = tervane_kx_driver::srv;
namespace names = tervane_driver::service_names;

namespace {

// Exit statuses, which call() and run() also use as return values, so main can pass them on
// unchanged. Scripts may depend on the numbers. --help also ends with kTrue.
constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kNoService = 2;
constexpr int kBadArguments = 3;

// The command line after main has sorted it. The values stay text, since only run() knows which
// type the chosen service needs.
struct Options {
  std::string service;
  std::vector<std::string> values;
  std::string ns;  // prefix of the service name, e.g. /lidar_front
  double timeout = 5.0;
};

void usage() {
  std::cout
      << R"(usage: tervane_config [--timeout SEC] [--namespace NS] SERVICE VALUE... [--ros-args ...]

Calls one configuration service of the running driver (tervane_node) and prints its result.

  set_angle_distortion_correction 0|1   device-side angle distortion correction off/on
  set_data_ip ADDRESS                   the device's own IPv4 address
  set_data_port PORT                    port the device sends data packets to (1025-65535)
  set_destination_ip ADDRESS            host address the device sends to
  set_dev_port PORT                     port the device sends device information to
  set_frame_rate 0|50|25                standard, 50 % or 25 % frame rate
  set_invalid_data 0|1                  0 send invalid data, 1 do not send it
  set_standby_mode 0|1                  0 normal operation, 1 standby
  set_time_service MODE [NTP_ADDRESS]   gps, ptp_l2, ntp (needs the server address), ptp_udpv4

  --timeout SEC     how long to wait for the service and for its answer (default 5)
  --namespace NS    the driver's namespace, when it runs in one

The driver checks the values; this tool only checks that numbers are numbers.
Exit status: 0 result true, 1 result false, 2 service not available or no answer, 3 bad arguments.
)";
}

// Accepts a decimal number only if the whole text is used up and the value lies in lo to hi, both
// included. "50" gives 50, while "50x" fails because strtol stops at the x. On failure *out is
// left as it was.
bool parseInteger(const std::string& text, long lo, long hi, long* out) {
  // Needed because strtol on an empty string stops at the terminating zero and returns 0, which
  // the test below would take for a valid number.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Common path for all services: wait until the service exists, let fill set the request fields,
// send, wait for the answer and map it to an exit status. ServiceT cannot be deduced from the
// arguments, so each caller names it. The service type must have a response with a result field.
template <typename ServiceT>
int call(const rclcpp::Node::SharedPtr& node, const Options& o,
         const std::function<void(typename ServiceT::Request&)>& fill) {
  // Without --namespace the name stays relative, and ROS resolves it against this node's own
  // namespace, which a remapping in the ROS arguments can set.
  const std::string name = o.ns.empty() ? o.service : o.ns + "/" + o.service;
  auto client = node->create_client<ServiceT>(name);
  // Rounded to whole milliseconds, so 2.5 s gives 2500. The same limit is used twice, for finding
  // the service and then for its answer, so a call with the default of 5 s can take up to about 10
  // s.
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(o.timeout * 1000.0 + 0.5));
  if (!client->wait_for_service(timeout)) {
    std::cerr << "tervane_config: service " << name << " is not available (is the driver running?)"
              << std::endl;
    return kNoService;
  }
  auto request = std::make_shared<typename ServiceT::Request>();
  fill(*request);
  auto future = client->async_send_request(request);
  // The answer is delivered only while the node is being spun, so waiting on the future alone
  // would never finish. Whatever is not SUCCESS, be it a timeout or an interruption, is treated as
  // no answer.
  if (rclcpp::spin_until_future_complete(node, future, timeout) !=
      rclcpp::FutureReturnCode::SUCCESS) {
    std::cerr << "tervane_config: no answer from " << name << " within " << o.timeout << " s"
              << std::endl;
    return kNoService;
  }
  // get() may be called only once on this future, hence the copy into a local.
  const bool result = future.get()->result;
  std::cout << name << ": result = " << (result ? "true" : "false") << std::endl;
  return result ? kTrue : kFalse;
}

// Picks the service type by name, checks the number and form of the values, and hands call() a
// small function that fills the request. Supporting another service takes a branch here as well as
// an entry in names::kAll, which main checks first.
int run(const rclcpp::Node::SharedPtr& node, const Options& o) {
  const std::string& s = o.service;
  const auto& v = o.values;
  // Has to run before integer(), which reads v[0] without looking at the size. The || in the
  // branches below keeps that order.
  auto wantValues = [&](size_t lo, size_t hi) {
    if (v.size() < lo || v.size() > hi) {
      std::cerr << "tervane_config: " << s << " takes " << lo
                << (hi > lo ? " or " + std::to_string(hi) : std::string()) << " value"
                << (hi > 1 ? "s" : "") << std::endl;
      return false;
    }
    return true;
  };
  // The limits passed in are those of the request field's type, so the later static_cast cannot
  // change the value. For set_standby_mode, 300 does not fit an int8 and is refused here, while 7
  // fits and is left for the driver to judge.
  auto integer = [&](long lo, long hi, long* out) {
    if (!parseInteger(v[0], lo, hi, out)) {
      std::cerr << "tervane_config: " << s << " needs a whole number, not '" << v[0] << "'"
                << std::endl;
      return false;
    }
    return true;
  };
  long n = 0;
  // s is a std::string, so this compares the text and not the addresses of the constants.
  if (s == names::kAngleDistortionCorrection) {
    if (!wantValues(1, 1) || !integer(INT8_MIN, INT8_MAX, &n)) return kBadArguments;
    return call<srv::AngleDistortionCorrection>(
        node, o, [n](auto& r) { r.angle_distortion_correction = static_cast<int8_t>(n); });
  }
  if (s == names::kStandbyMode) {
    if (!wantValues(1, 1) || !integer(INT8_MIN, INT8_MAX, &n)) return kBadArguments;
    return call<srv::StandbyMode>(node, o,
                                  [n](auto& r) { r.standby_mode = static_cast<int8_t>(n); });
  }
  if (s == names::kDataPort) {
    // A port field is a signed 32-bit number, and that is the only limit applied; a port such as
    // 80 is sent on, and the driver decides.
    if (!wantValues(1, 1) || !integer(INT32_MIN, INT32_MAX, &n)) return kBadArguments;
    return call<srv::DataPort>(node, o, [n](auto& r) { r.data_port = static_cast<int32_t>(n); });
  }
  if (s == names::kDevPort) {
    if (!wantValues(1, 1) || !integer(INT32_MIN, INT32_MAX, &n)) return kBadArguments;
    return call<srv::DevPort>(node, o, [n](auto& r) { r.dev_port = static_cast<int32_t>(n); });
  }
  if (s == names::kFrameRate) {
    if (!wantValues(1, 1) || !integer(INT32_MIN, INT32_MAX, &n)) return kBadArguments;
    return call<srv::FrameRate>(node, o, [n](auto& r) { r.frame_rate = static_cast<int32_t>(n); });
  }
  if (s == names::kInvalidData) {
    if (!wantValues(1, 1) || !integer(INT32_MIN, INT32_MAX, &n)) return kBadArguments;
    return call<srv::InvalidData>(node, o,
                                  [n](auto& r) { r.invalid_data = static_cast<int32_t>(n); });
  }
  // Addresses go out as typed, with no check of their form on this side.
  if (s == names::kDataIp) {
    if (!wantValues(1, 1)) return kBadArguments;
    const std::string ip = v[0];
    return call<srv::DataIp>(node, o, [ip](auto& r) { r.data_ip = ip; });
  }
  if (s == names::kDestinationIp) {
    if (!wantValues(1, 1)) return kBadArguments;
    const std::string ip = v[0];
    return call<srv::DestinationIp>(node, o, [ip](auto& r) { r.destination_ip = ip; });
  }
  if (s == names::kTimeService) {
    if (!wantValues(1, 2)) return kBadArguments;
    const std::string mode = v[0];
    // With only a mode given the address is sent as an empty string, whatever the mode, so an ntp
    // request without a server is also left to the driver.
    const std::string ntp = v.size() > 1 ? v[1] : std::string();
    return call<srv::TimeService>(node, o, [mode, ntp](auto& r) {
      r.time_service_mode = mode;
      r.ntp_ip = ntp;
    });
  }
  // main has already refused names that are not in names::kAll, so this is reached only by a name
  // that is listed there but has no branch above.
  std::cerr << "tervane_config: unknown service '" << s << "' (try --help)" << std::endl;
  return kBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Starts with the program name, as rclcpp::init expects of an argument array.
  std::vector<char*> ros_args{argv[0]};
  bool in_ros = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ros-args") in_ros = true;
    if (in_ros) {
      ros_args.push_back(argv[i]);
      // The "--" itself still goes to ROS; from the next word on, the tool's own arguments are
      // read again.
      if (a == "--") in_ros = false;
      continue;
    }
    if (a == "-h" || a == "--help") {
      usage();
      return kTrue;
    }
    if (a == "--timeout" || a == "--namespace") {
      if (i + 1 >= argc) {
        std::cerr << "tervane_config: " << a << " needs a value" << std::endl;
        return kBadArguments;
      }
      const std::string value = argv[++i];
      if (a == "--timeout") {
        o.timeout = std::atof(value.c_str());
        // Catches zero, negative values, NaN, and text without a number, for which atof returns 0.
        if (!(o.timeout > 0)) {
          std::cerr << "tervane_config: bad timeout" << std::endl;
          return kBadArguments;
        }
      } else {
        // Trailing slashes are removed next, because call() adds its own: "/lidar_front/" becomes
        // "/lidar_front", and the service "/lidar_front/set_frame_rate". A lone "/" ends up empty,
        // the same as no namespace.
        o.ns = value;
        while (!o.ns.empty() && o.ns.back() == '/') o.ns.pop_back();
      }
      continue;
    }
    // The first word that is not an option is the service and the rest are its values, in order.
    // Words with a leading dash are not singled out, so a value such as -1 gets through, and the
    // options may stand before or after the service.
    if (o.service.empty()) {
      o.service = a;
    } else {
      o.values.push_back(a);
    }
  }
  if (o.service.empty()) {
    usage();
    return kBadArguments;
  }
  // Checked before rclcpp::init, so a mistyped name is reported at once without starting a node or
  // waiting for a service.
  bool known = false;
  for (const char* name : names::kAll) known = known || o.service == name;
  if (!known) {
    std::cerr << "tervane_config: unknown service '" << o.service << "' (try --help)" << std::endl;
    return kBadArguments;
  }
  rclcpp::init(static_cast<int>(ros_args.size()), ros_args.data());
  auto node = std::make_shared<rclcpp::Node>("tervane_config");
  const int status = run(node, o);
  rclcpp::shutdown();
  return status;
}
