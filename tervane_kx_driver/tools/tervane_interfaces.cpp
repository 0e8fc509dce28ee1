// Prints the fields of the driver's message and service types as the
// interface generators laid them out (name, type, fixed array size, offset).
#include <cstdio>

#include "rosidl_typesupport_cpp/message_type_support.hpp"
#include "rosidl_typesupport_introspection_cpp/field_types.hpp"
#include "rosidl_typesupport_introspection_cpp/identifier.hpp"
#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"
#include "tervane_kx_driver/msg/tervane_kx_packet.hpp"
#include "tervane_kx_driver/srv/angle_distortion_correction.hpp"
#include "tervane_kx_driver/srv/data_ip.hpp"
#include "tervane_kx_driver/srv/data_port.hpp"
#include "tervane_kx_driver/srv/destination_ip.hpp"
#include "tervane_kx_driver/srv/dev_port.hpp"
#include "tervane_kx_driver/srv/frame_rate.hpp"
#include "tervane_kx_driver/srv/invalid_data.hpp"
#include "tervane_kx_driver/srv/standby_mode.hpp"
#include "tervane_kx_driver/srv/time_service.hpp"

namespace {

namespace ti = rosidl_typesupport_introspection_cpp;

// A table of names: one case a line reads better than clang-format's two.
// clang-format off
const char* typeName(const ti::MessageMember& m) {
  // Covers the field types this tool has names for; any other type id prints as "?" and does not
  // stop the listing.
  switch (m.type_id_) {
    case ti::ROS_TYPE_FLOAT: return "float32";
    case ti::ROS_TYPE_DOUBLE: return "float64";
    case ti::ROS_TYPE_BOOLEAN: return "bool";
    case ti::ROS_TYPE_OCTET: return "byte";
    case ti::ROS_TYPE_UINT8: return "uint8";
    case ti::ROS_TYPE_INT8: return "int8";
    case ti::ROS_TYPE_UINT16: return "uint16";
    case ti::ROS_TYPE_INT16: return "int16";
    case ti::ROS_TYPE_UINT32: return "uint32";
    case ti::ROS_TYPE_INT32: return "int32";
    case ti::ROS_TYPE_UINT64: return "uint64";
    case ti::ROS_TYPE_INT64: return "int64";
    case ti::ROS_TYPE_STRING: return "string";
    // The field is itself a message: members_ then points to the type support of the nested type,
    // whose data describes that message. Only its short name is returned, without the namespace.
    case ti::ROS_TYPE_MESSAGE: {
      auto* nested = static_cast<const ti::MessageMembers*>(m.members_->data);
      return nested->message_name_;
    }
    default: return "?";
  }
}
// clang-format on

template <typename T>
void print() {
  // The generic handle can stand for several type supports. Asking for the introspection
  // identifier selects the one whose data really is a MessageMembers, which the cast below depends
  // on.
  const auto* ts = get_message_typesupport_handle(
      rosidl_typesupport_cpp::get_message_type_support_handle<T>(), ti::typesupport_identifier);
  const auto* members = static_cast<const ti::MessageMembers*>(ts->data);
  // size_of_ is the size of the C++ struct in memory, with padding and string objects included,
  // not the size of the serialized message.
  std::printf("%s::%s (%zu bytes)\n", members->message_namespace_, members->message_name_,
              members->size_of_);
  for (uint32_t i = 0; i < members->member_count_; ++i) {
    const ti::MessageMember& m = members->members_[i];
    // is_array_ is set for fixed arrays and for sequences alike; an unbounded sequence has
    // array_size_ 0 and therefore prints as [0].
    if (m.is_array_) {
      std::printf("  %-28s %s[%zu]  offset %u\n", m.name_, typeName(m), m.array_size_, m.offset_);
    } else {
      std::printf("  %-28s %s  offset %u\n", m.name_, typeName(m), m.offset_);
    }
  }
}

// The request and the response of a service are ordinary message types, so print() handles both.
template <typename Srv>
void printService() {
  print<typename Srv::Request>();
  print<typename Srv::Response>();
}

}  // namespace

// Needs no rclcpp::init and no node, since everything printed comes from type descriptions linked
// into the program. A new service has to be added to this list by hand.
int main() {
  using namespace tervane_kx_driver::srv;
  print<tervane_kx_driver::msg::TervaneKxPacket>();
  printService<AngleDistortionCorrection>();
  printService<DataIp>();
  printService<DataPort>();
  printService<DestinationIp>();
  printService<DevPort>();
  printService<FrameRate>();
  printService<InvalidData>();
  printService<StandbyMode>();
  printService<TimeService>();
  return 0;
}
