// Plain CDR (XCDR1) encoding of any rosidl message, driven by its C++ introspection data.
// Kept free of rclcpp and DDS types so it can be checked byte for byte on its own.
#ifndef RCLCPP__SRC__CDR_SERIALIZER_HPP_
#define RCLCPP__SRC__CDR_SERIALIZER_HPP_

#include <cstddef>
#include <cstdint>

#include "rosidl_typesupport_introspection_cpp/message_introspection.hpp"

namespace rclcpp {
namespace detail {
namespace cdr {

using MessageMembers = rosidl_typesupport_introspection_cpp::MessageMembers;

// The four bytes that open every payload this side writes: plain CDR, little endian.
constexpr size_t kEncapsulationSize = 4;

// Exact size of the payload serialize() writes, encapsulation header included.
size_t serializedSize(const MessageMembers& type, const void* msg);

// Writes the encapsulation header and the body into buf. Returns the number of bytes written,
// or 0 if capacity is too small.
size_t serialize(const MessageMembers& type, const void* msg, uint8_t* buf, size_t capacity);

// Reads a payload of either endianness into msg, which must be a constructed message of `type`.
// Returns false on malformed input; msg is then partly overwritten. Bytes after the message are
// not read; `trailing`, if given, receives their count (a peer may pad the payload by up to
// three).
bool deserialize(const MessageMembers& type, const uint8_t* buf, size_t length, void* msg,
                 size_t* trailing = nullptr);

// The most bytes a payload may carry after the message as padding.
constexpr size_t kMaxTrailingPadding = 3;

// True when every message of `type` has the same encoded size: no string and no sequence in it
// or in the messages it holds. A payload of such a type that is longer than that size (beyond
// the padding) was written from another definition under the same name.
bool hasFixedSize(const MessageMembers& type);

// True when a message of `type` can carry bulk data: an unbounded sequence of a primitive type
// (a cloud's or an image's bytes) in it or in the messages it holds.
bool hasBulkSequence(const MessageMembers& type);

}  // namespace cdr
}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__SRC__CDR_SERIALIZER_HPP_
