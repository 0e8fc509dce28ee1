#ifndef RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_
#define RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_

#include <memory>

namespace rcl_interfaces {
namespace msg {

struct FloatingPointRange {
  using SharedPtr = std::shared_ptr<FloatingPointRange>;
  using ConstSharedPtr = std::shared_ptr<const FloatingPointRange>;

  double from_value = 0.0;
  double to_value = 0.0;
  // 0 means any value in the range.
  double step = 0.0;
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_
