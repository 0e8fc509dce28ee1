#ifndef RCLCPP__PARAMETER_SERVICE_HPP_
#define RCLCPP__PARAMETER_SERVICE_HPP_

#include <memory>

#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/service.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

// The six services through which other processes (ros2 param, rclcpp's parameter clients) read
// and change a node's parameters: <node>/list_parameters, get_parameters, get_parameter_types,
// set_parameters, set_parameters_atomically and describe_parameters, relative to the node's
// namespace. They run on the executor that spins the node.
class ParameterService {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(ParameterService)

  ParameterService(const std::shared_ptr<detail::NodeTransport>& node,
                   std::shared_ptr<detail::NodeParameters> parameters,
                   const rmw_qos_profile_t& qos_profile = rmw_qos_profile_parameters);

 private:
  rclcpp::Service<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_service_;
  rclcpp::Service<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr
      set_parameters_atomically_service_;
  rclcpp::Service<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_service_;
  rclcpp::Service<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_service_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_SERVICE_HPP_
