/*
 * Carries the outcome of setting parameters, as a flag and a text.
 */
#ifndef RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_
#define RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_

#include <memory>
#include <string>

namespace rcl_interfaces {
namespace msg {

struct SetParametersResult {
  using SharedPtr = std::shared_ptr<SetParametersResult>;
  using ConstSharedPtr = std::shared_ptr<const SetParametersResult>;

  // Starts out as failure, so code that accepts a change has to set it.
  bool successful = false;
  std::string reason;
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_
