#ifndef RCLCPP__SERIALIZATION_HPP_
#define RCLCPP__SERIALIZATION_HPP_

#include "rclcpp/serialized_message.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"

namespace rclcpp {

// A message to and from its wire form with the runtime's own CDR serializer, so the bytes are
// those a publisher of this runtime sends, as in Humble (where rmw serializes them).
class SerializationBase {
 public:
  // Throws std::runtime_error for a type support without C++ introspection data.
  explicit SerializationBase(const rosidl_message_type_support_t* type_support);
  virtual ~SerializationBase() = default;

  // Throws std::runtime_error when a pointer is null.
  void serialize_message(const void* ros_message, SerializedMessage* serialized_message) const;
  // Throws std::runtime_error when the bytes are no message of the type.
  void deserialize_message(const SerializedMessage* serialized_message, void* ros_message) const;

 private:
  const void* members_;  // rosidl_typesupport_introspection_cpp::MessageMembers
};

template <typename MessageT>
class Serialization : public SerializationBase {
 public:
  Serialization()
      : SerializationBase(rosidl_typesupport_cpp::get_message_type_support_handle<MessageT>()) {}
};

}  // namespace rclcpp

#endif  // RCLCPP__SERIALIZATION_HPP_
