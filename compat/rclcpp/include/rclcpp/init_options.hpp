#ifndef RCLCPP__INIT_OPTIONS_HPP_
#define RCLCPP__INIT_OPTIONS_HPP_

#include <cstddef>
#include <cstdint>

#include "rcl/allocator.h"

#ifndef RCL_DEFAULT_DOMAIN_ID
// "Not set": the domain then comes from ROS_DOMAIN_ID, or is 0.
#define RCL_DEFAULT_DOMAIN_ID (SIZE_MAX)
#endif

namespace rclcpp {

class InitOptions {
 public:
  // Whether a SIGINT/SIGTERM shuts this context down.
  bool shutdown_on_signal = true;

  explicit InitOptions(rcl_allocator_t allocator = rcl_get_default_allocator());

  InitOptions(const InitOptions& other) = default;
  InitOptions& operator=(const InitOptions& other) = default;
  virtual ~InitOptions() = default;

  bool auto_initialize_logging() const;
  InitOptions& auto_initialize_logging(bool initialize_logging);

  InitOptions& set_domain_id(size_t domain_id);
  size_t get_domain_id() const;

 private:
  rcl_allocator_t allocator_;
  bool initialize_logging_ = true;
  size_t domain_id_ = RCL_DEFAULT_DOMAIN_ID;
};

}  // namespace rclcpp

#endif  // RCLCPP__INIT_OPTIONS_HPP_
