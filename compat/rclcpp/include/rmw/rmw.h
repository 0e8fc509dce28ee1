// The one middleware query of ROS 2's rmw/rmw.h that programs over this rclcpp make: which
// middleware they run on.
#ifndef RMW__RMW_H_
#define RMW__RMW_H_

#include "rmw/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The participants here are Fast-DDS ones with rmw_fastrtps_cpp's names, defaults and files
// (its shared-memory transport among them), so a caller that asks what to expect of the
// middleware gets that implementation's name.
static inline const char* rmw_get_implementation_identifier(void) { return "rmw_fastrtps_cpp"; }

#ifdef __cplusplus
}
#endif

#endif  // RMW__RMW_H_
