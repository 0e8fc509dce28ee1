#ifndef RCLCPP__SERIALIZED_MESSAGE_HPP_
#define RCLCPP__SERIALIZED_MESSAGE_HPP_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rcl/allocator.h"
#include "rcl/types.h"

namespace rclcpp {

// A message in its wire form, the payload a DDS sample carries (encapsulation header and CDR),
// as Humble's rclcpp::SerializedMessage. The buffer is owned here; the allocator is kept for
// the API's sake and never used.
class SerializedMessage {
 public:
  explicit SerializedMessage(const rcl_allocator_t& allocator = rcl_get_default_allocator());
  SerializedMessage(size_t initial_capacity,
                    const rcl_allocator_t& allocator = rcl_get_default_allocator());
  SerializedMessage(const SerializedMessage& other);
  SerializedMessage(SerializedMessage&& other) noexcept;
  SerializedMessage& operator=(const SerializedMessage& other);
  SerializedMessage& operator=(SerializedMessage&& other) noexcept;
  virtual ~SerializedMessage() = default;

  rcl_serialized_message_t& get_rcl_serialized_message() { return message_; }
  const rcl_serialized_message_t& get_rcl_serialized_message() const { return message_; }

  size_t size() const { return message_.buffer_length; }
  size_t capacity() const { return message_.buffer_capacity; }
  // Keeps the content (up to the new capacity).
  void reserve(size_t capacity);

 private:
  void point_at_storage();

  std::vector<uint8_t> storage_;
  rcl_serialized_message_t message_{};
};

}  // namespace rclcpp

#endif  // RCLCPP__SERIALIZED_MESSAGE_HPP_
