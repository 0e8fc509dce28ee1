/*
 * Holds serialized bytes in a vector and converts messages to and from them by means of
 * introspection data. The raw rcl message is a view of that vector, so each change of the storage
 * is followed by point_at_storage. Serializing measures first, grows the buffer if needed and then
 * writes; deserializing reads only the recorded length.
 */
#include "rclcpp/serialization.hpp"

#include <stdexcept>
#include <utility>

#include "cdr_serializer.hpp"
#include "dds_context.hpp"
#include "rclcpp/serialized_message.hpp"

namespace rclcpp {

SerializedMessage::SerializedMessage(const rcl_allocator_t& allocator) {
  message_.allocator = allocator;
  point_at_storage();
}

SerializedMessage::SerializedMessage(size_t initial_capacity, const rcl_allocator_t& allocator)
    : storage_(initial_capacity) {
  message_.allocator = allocator;
  point_at_storage();
}

SerializedMessage::SerializedMessage(const SerializedMessage& other)
    : storage_(other.storage_), message_(other.message_) {
  // The copied struct still points into the other object's storage until this call redirects it.
  point_at_storage();
}

SerializedMessage::SerializedMessage(SerializedMessage&& other) noexcept
    : storage_(std::move(other.storage_)), message_(other.message_) {
  point_at_storage();
  // Emptying the source before redirecting it leaves it with a null buffer and zero length and
  // capacity, so it can be reused.
  other.storage_.clear();
  other.message_.buffer_length = 0;
  other.point_at_storage();
}

SerializedMessage& SerializedMessage::operator=(const SerializedMessage& other) {
  if (this != &other) {
    storage_ = other.storage_;
    message_ = other.message_;
    point_at_storage();
  }
  return *this;
}

SerializedMessage& SerializedMessage::operator=(SerializedMessage&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    message_ = other.message_;
    point_at_storage();
    other.storage_.clear();
    other.message_.buffer_length = 0;
    other.point_at_storage();
  }
  return *this;
}

// Unlike std::vector::reserve this can also shrink: with 10 bytes held, reserve(4) cuts the length
// to 4 and drops the rest.
void SerializedMessage::reserve(size_t capacity) {
  storage_.resize(capacity);
  if (message_.buffer_length > capacity) message_.buffer_length = capacity;
  point_at_storage();
}

void SerializedMessage::point_at_storage() {
  message_.buffer = storage_.empty() ? nullptr : storage_.data();
  message_.buffer_capacity = storage_.size();
}

// Only the address is kept, so the introspection data must outlive this object.
SerializationBase::SerializationBase(const rosidl_message_type_support_t* type_support)
    : members_(&detail::introspection_of(type_support)) {}

void SerializationBase::serialize_message(const void* ros_message,
                                          SerializedMessage* serialized_message) const {
  if (ros_message == nullptr || serialized_message == nullptr) {
    throw std::runtime_error("serialize_message: null message");
  }
  const auto& members = *static_cast<const detail::cdr::MessageMembers*>(members_);
  const size_t size = detail::cdr::serializedSize(members, ros_message);
  // A larger buffer is kept as it is, so reusing one message avoids repeated allocation.
  if (serialized_message->capacity() < size) serialized_message->reserve(size);
  rcl_serialized_message_t& raw = serialized_message->get_rcl_serialized_message();
  const size_t written = detail::cdr::serialize(members, ros_message, raw.buffer, size);
  if (written != size) throw std::runtime_error("serialize_message: the message did not fit");
  // Set only after a complete write, so on failure the old length remains.
  raw.buffer_length = written;
}

void SerializationBase::deserialize_message(const SerializedMessage* serialized_message,
                                            void* ros_message) const {
  if (ros_message == nullptr || serialized_message == nullptr) {
    throw std::runtime_error("deserialize_message: null message");
  }
  const auto& members = *static_cast<const detail::cdr::MessageMembers*>(members_);
  const rcl_serialized_message_t& raw = serialized_message->get_rcl_serialized_message();
  size_t trailing = 0;
  // A few bytes left over after the message are accepted as padding, up to the limit; more means
  // the wrong type.
  if (!detail::cdr::deserialize(members, raw.buffer, raw.buffer_length, ros_message, &trailing) ||
      trailing > detail::cdr::kMaxTrailingPadding) {
    throw std::runtime_error("deserialize_message: the bytes are no message of this type");
  }
}

}  // namespace rclcpp
