// The serialized message of ROS 2's rmw/serialized_message.h: a byte buffer with its length and
// capacity, laid out as rcutils' uint8 array (the buffer, the length, the capacity, the
// allocator), so code that reads `buffer` and `buffer_length` compiles against either.
#ifndef RMW__SERIALIZED_MESSAGE_H_
#define RMW__SERIALIZED_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include "rcl/allocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rmw_serialized_message_s {
  uint8_t* buffer;
  size_t buffer_length;
  size_t buffer_capacity;
  rcl_allocator_t allocator;
} rmw_serialized_message_t;

#ifdef __cplusplus
}
#endif

#endif  // RMW__SERIALIZED_MESSAGE_H_
