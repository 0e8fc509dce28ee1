// The rcl types that rclcpp's public API exposes.
#ifndef RCL__TYPES_H_
#define RCL__TYPES_H_

#include "rmw/serialized_message.h"

typedef rmw_serialized_message_t rcl_serialized_message_t;

#endif  // RCL__TYPES_H_
