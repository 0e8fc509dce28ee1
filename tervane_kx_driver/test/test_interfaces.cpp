// The generated interface types: value-initialised packets and the field
// layout that every consumer (decoder, services, DDS peers) relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rosidl_typesupport_cpp/message_type_support.hpp"
#include "rosidl_typesupport_cpp/service_type_support.hpp"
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
using tervane_kx_driver::msg::TervaneKxPacket;

// One expected member of a message. IntrospectionMatchesDefinitions compares it value by value
// with the generated ti::MessageMember at the same index.
struct Field {
  std::string name;
  uint8_t type_id;
  bool is_array;
  size_t array_size;  // fixed size; 0 for scalars
};

// What one generated message must look like. The type name is unqualified, like message_name_, and
// the fields stand in declaration order because they are compared by index.
struct Layout {
  std::string type_name;
  const rosidl_message_type_support_t* (*handle)();
  std::vector<Field> fields;
};

// Gives each message type a plain function of the same signature, so that its address fits
// Layout::handle and one table can hold unrelated types.
template <typename T>
const rosidl_message_type_support_t* handleOf() {
  return rosidl_typesupport_cpp::get_message_type_support_handle<T>();
}

// Resolves a general type support handle to its introspection variant. The data pointer is
// untyped, so the cast holds only because the handle was looked up by the introspection
// identifier; callers assert against the nullptr returned when that lookup fails.
const ti::MessageMembers* introspect(const rosidl_message_type_support_t* ts) {
  const rosidl_message_type_support_t* intro =
      get_message_typesupport_handle(ts, ti::typesupport_identifier);
  return intro ? static_cast<const ti::MessageMembers*>(intro->data) : nullptr;
}

TEST(Interfaces, FreshPacketIsZero) {
  // Declared without braces on purpose of the check: the zeros must come from the generated
  // constructor, not from the initialisation written here.
  TervaneKxPacket packet;
  EXPECT_EQ(packet.stamp.sec, 0);
  EXPECT_EQ(packet.stamp.nanosec, 0u);
  ASSERT_EQ(packet.prism_angle.size(), 4u);
  for (double angle : packet.prism_angle) EXPECT_EQ(angle, 0.0);
  ASSERT_EQ(packet.data.size(), 1206u);
  for (uint8_t byte : packet.data) EXPECT_EQ(byte, 0);
}

TEST(Interfaces, IntrospectionMatchesDefinitions) {
  using namespace tervane_kx_driver::srv;
  // All nine service responses share this one field, so a response that gains a field or changes
  // its type fails against it.
  const Field result{"result", ti::ROS_TYPE_BOOLEAN, false, 0};
  const std::vector<Layout> layouts = {
      {"TervaneKxPacket",
       &handleOf<TervaneKxPacket>,
       {{"stamp", ti::ROS_TYPE_MESSAGE, false, 0},
        {"prism_angle", ti::ROS_TYPE_DOUBLE, true, 4},
        {"data", ti::ROS_TYPE_UINT8, true, 1206}}},
      {"AngleDistortionCorrection_Request",
       &handleOf<AngleDistortionCorrection::Request>,
       {{"angle_distortion_correction", ti::ROS_TYPE_INT8, false, 0}}},
      {"DataIp_Request", &handleOf<DataIp::Request>, {{"data_ip", ti::ROS_TYPE_STRING, false, 0}}},
      {"DataPort_Request",
       &handleOf<DataPort::Request>,
       {{"data_port", ti::ROS_TYPE_INT32, false, 0}}},
      {"DestinationIp_Request",
       &handleOf<DestinationIp::Request>,
       {{"destination_ip", ti::ROS_TYPE_STRING, false, 0}}},
      {"DevPort_Request",
       &handleOf<DevPort::Request>,
       {{"dev_port", ti::ROS_TYPE_INT32, false, 0}}},
      {"FrameRate_Request",
       &handleOf<FrameRate::Request>,
       {{"frame_rate", ti::ROS_TYPE_INT32, false, 0}}},
      {"InvalidData_Request",
       &handleOf<InvalidData::Request>,
       {{"invalid_data", ti::ROS_TYPE_INT32, false, 0}}},
      {"StandbyMode_Request",
       &handleOf<StandbyMode::Request>,
       {{"standby_mode", ti::ROS_TYPE_INT8, false, 0}}},
      {"TimeService_Request",
       &handleOf<TimeService::Request>,
       {{"time_service_mode", ti::ROS_TYPE_STRING, false, 0},
        {"ntp_ip", ti::ROS_TYPE_STRING, false, 0}}},
      {"AngleDistortionCorrection_Response",
       &handleOf<AngleDistortionCorrection::Response>,
       {result}},
      {"DataIp_Response", &handleOf<DataIp::Response>, {result}},
      {"DataPort_Response", &handleOf<DataPort::Response>, {result}},
      {"DestinationIp_Response", &handleOf<DestinationIp::Response>, {result}},
      {"DevPort_Response", &handleOf<DevPort::Response>, {result}},
      {"FrameRate_Response", &handleOf<FrameRate::Response>, {result}},
      {"InvalidData_Response", &handleOf<InvalidData::Response>, {result}},
      {"StandbyMode_Response", &handleOf<StandbyMode::Response>, {result}},
      {"TimeService_Response", &handleOf<TimeService::Response>, {result}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.type_name);
    const ti::MessageMembers* members = introspect(layout.handle());
    // An assertion ends the whole test, so layouts later in the table stay unchecked once one
    // handle is missing.
    ASSERT_NE(members, nullptr);
    // The std::string on the right makes this a comparison of text; two C strings would be
    // compared by address.
    EXPECT_EQ(members->message_name_, layout.type_name);
    // Must come before the loop, which indexes members_ by the expected count and would read past
    // a shorter array. It also catches an added field that the loop would not visit.
    ASSERT_EQ(members->member_count_, layout.fields.size());
    for (size_t i = 0; i < layout.fields.size(); ++i) {
      const ti::MessageMember& member = members->members_[i];
      const Field& field = layout.fields[i];
      SCOPED_TRACE(field.name);
      EXPECT_EQ(member.name_, field.name);
      EXPECT_EQ(member.type_id_, field.type_id);
      EXPECT_EQ(member.is_array_, field.is_array);
      EXPECT_EQ(member.array_size_, field.array_size);
      // Tells a fixed array from a bounded sequence, which also carries an array size. The zero
      // string bound below means an unbounded string.
      EXPECT_FALSE(member.is_upper_bound_);
      EXPECT_EQ(member.string_upper_bound_, 0u);
    }
  }
}

// Pins the memory layout. The stamp takes two 4-byte integers, so the angles start at 8; four
// doubles add 32 bytes, so the data starts at 40. The data ends at 1246, which 8-byte alignment
// pads to a size of 1248.
TEST(Interfaces, PacketLayoutOffsets) {
  const ti::MessageMembers* members = introspect(handleOf<TervaneKxPacket>());
  ASSERT_NE(members, nullptr);
  EXPECT_STREQ(members->message_namespace_, "tervane_kx_driver::msg");
  // The fixed indexes rely on the packet having its three members in this order;
  // IntrospectionMatchesDefinitions checks that count and order.
  EXPECT_EQ(members->members_[0].offset_, 0u);
  EXPECT_EQ(members->members_[1].offset_, 8u);
  EXPECT_EQ(members->members_[2].offset_, 40u);
  EXPECT_EQ(members->size_of_, sizeof(TervaneKxPacket));
}

// Samples two services for a non-null service handle. The fields of the requests and responses are
// covered through their message handles in IntrospectionMatchesDefinitions.
TEST(Interfaces, ServiceHandlesExist) {
  using namespace tervane_kx_driver::srv;
  EXPECT_NE(rosidl_typesupport_cpp::get_service_type_support_handle<DataPort>(), nullptr);
  EXPECT_NE(rosidl_typesupport_cpp::get_service_type_support_handle<TimeService>(), nullptr);
}

TEST(Interfaces, TimeServiceStringsAreIndependent) {
  tervane_kx_driver::srv::TimeService::Request request;
  EXPECT_TRUE(request.time_service_mode.empty());
  EXPECT_TRUE(request.ntp_ip.empty());
  request.time_service_mode = "ntp";
  EXPECT_TRUE(request.ntp_ip.empty());
  request.ntp_ip = "10.0.0.1";
  // Clearing the first string after the second was set checks the other direction: neither a write
  // nor a clear may reach the neighbouring field.
  request.time_service_mode.clear();
  EXPECT_EQ(request.ntp_ip, "10.0.0.1");
  EXPECT_TRUE(request.time_service_mode.empty());
}

}  // namespace
