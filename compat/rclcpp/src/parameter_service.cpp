/*
 * Offers a node's parameters to other processes through six services for getting, typing, setting,
 * describing and listing them. The constructor creates each service with a callback that unpacks
 * the request, calls the shared NodeParameters object and fills the response. The set callbacks
 * first convert the request's messages into rclcpp::Parameter and go no further if that fails.
 * Declaration and validity rules stay in NodeParameters; the callbacks turn its two expected
 * exception types into replies.
 */
#include "rclcpp/parameter_service.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {

namespace {

using rcl_interfaces::srv::DescribeParameters;
using rcl_interfaces::srv::GetParameters;
using rcl_interfaces::srv::GetParameterTypes;
using rcl_interfaces::srv::ListParameters;
using rcl_interfaces::srv::SetParameters;
using rcl_interfaces::srv::SetParametersAtomically;

// Creates one service and registers it with the node. The caller keeps the returned pointer in a
// member. The callback is forwarded, so a temporary lambda is moved rather than copied.
template <typename ServiceT, typename CallbackT>
typename rclcpp::Service<ServiceT>::SharedPtr offer(
    const std::shared_ptr<detail::NodeTransport>& node, const char* name, CallbackT&& callback,
    const rmw_qos_profile_t& qos_profile) {
  // The service name is built below the node's own name before it is resolved: node "talker" and
  // "get_parameters" give "talker/get_parameters" as input to resolve_name.
  auto service = std::make_shared<rclcpp::Service<ServiceT>>(
      node, node->resolve_name(node->name() + "/" + name, true), std::forward<CallbackT>(callback),
      qos_profile);
  node->add_waitable(service);
  return service;
}

// The parameters of a set request as rclcpp::Parameter; false, with the reason, for a value
// whose type byte is none of ParameterType's.
bool fromMessages(const std::vector<rcl_interfaces::msg::Parameter>& messages,
                  std::vector<rclcpp::Parameter>& parameters, std::string& reason) {
  // Conversion stops at the first bad value, and those converted before it remain in the output
  // vector. Callers must therefore ignore the vector when false is returned.
  try {
    for (const auto& message : messages) {
      parameters.push_back(rclcpp::Parameter::from_parameter_msg(message));
    }
  } catch (const std::runtime_error& e) {
    reason = e.what();
    return false;
  }
  return true;
}

}  // namespace

// Undeclared names are answered as rclcpp answers them: an empty reply for the reading services
// and the exception's text for a set. Requests come from other processes, so what rclcpp would
// let escape from the callback into spin() and end the node (an empty name, a type byte outside
// ParameterType) is answered as a failed set instead.
ParameterService::ParameterService(const std::shared_ptr<detail::NodeTransport>& node,
                                   std::shared_ptr<detail::NodeParameters> parameters,
                                   const rmw_qos_profile_t& qos_profile) {
  // This lambda, like the five below, captures the shared pointer by value, so the parameters stay
  // alive as long as the callback does, even if their other owners are gone.
  get_parameters_service_ = offer<GetParameters>(
      node, "get_parameters",
      [parameters](const std::shared_ptr<GetParameters::Request> request,
                   std::shared_ptr<GetParameters::Response> response) {
        try {
          // All names are looked up before the loop adds its first value, so values line up with
          // the requested names and one undeclared name costs the whole reply, not just its own
          // entry.
          for (const auto& parameter : parameters->get_parameters(request->names)) {
            response->values.push_back(parameter.get_value_message());
          }
        } catch (const exceptions::ParameterNotDeclaredException& e) {
          RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to get parameters: %s", e.what());
          response->values.clear();
        }
      },
      qos_profile);

  get_parameter_types_service_ = offer<GetParameterTypes>(
      node, "get_parameter_types",
      [parameters](const std::shared_ptr<GetParameterTypes::Request> request,
                   std::shared_ptr<GetParameterTypes::Response> response) {
        try {
          // The assignment happens only if the call returns, so after an exception the response
          // still has its initial empty list and needs no clearing.
          response->types = parameters->get_parameter_types(request->names);
        } catch (const exceptions::ParameterNotDeclaredException& e) {
          RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to get parameter types: %s", e.what());
        }
      },
      qos_profile);

  set_parameters_service_ = offer<SetParameters>(
      node, "set_parameters",
      [parameters](const std::shared_ptr<SetParameters::Request> request,
                   std::shared_ptr<SetParameters::Response> response) {
        // One by one: a failed one does not keep the others from being set.
        for (const auto& message : request->parameters) {
          rcl_interfaces::msg::SetParametersResult result;
          // A fresh vector for each message keeps the call below to exactly one parameter; sharing
          // it would set the earlier ones again.
          std::vector<rclcpp::Parameter> parameter;
          // On failure the reason is already in the result, and nothing here writes its successful
          // flag, so the answer relies on that flag's default value.
          if (fromMessages({message}, parameter, result.reason)) {
            try {
              // The atomic call with a single element makes each parameter its own transaction. It
              // also replaces the whole result, including any reason.
              result = parameters->set_parameters_atomically(parameter);
            } catch (const exceptions::ParameterNotDeclaredException& e) {
              RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to set parameter: %s", e.what());
              result.successful = false;
              result.reason = e.what();
            } catch (const exceptions::InvalidParametersException& e) {
              result.successful = false;
              result.reason = e.what();
            }
          }
          // Reached for converted, rejected and failed parameters alike, so results[i] answers
          // parameters[i] and a client can match them by position.
          response->results.push_back(result);
        }
      },
      qos_profile);

  set_parameters_atomically_service_ = offer<SetParametersAtomically>(
      node, "set_parameters_atomically",
      [parameters](const std::shared_ptr<SetParametersAtomically::Request> request,
                   std::shared_ptr<SetParametersAtomically::Response> response) {
        std::vector<rclcpp::Parameter> values;
        // Everything is converted before anything is set. With three parameters of which the last
        // has a bad type byte, the first two are not set either.
        if (!fromMessages(request->parameters, values, response->result.reason)) {
          response->result.successful = false;
          return;
        }
        try {
          response->result = parameters->set_parameters_atomically(values);
        } catch (const exceptions::ParameterNotDeclaredException& e) {
          RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to set parameters atomically: %s",
                       e.what());
          response->result.successful = false;
          // A fixed text is sent here, whereas set_parameters returns the exception's own. The
          // name of the undeclared parameter appears only in the debug line.
          response->result.reason = "One or more parameters were not declared before setting";
        } catch (const exceptions::InvalidParametersException& e) {
          response->result.successful = false;
          response->result.reason = e.what();
        }
      },
      qos_profile);

  describe_parameters_service_ = offer<DescribeParameters>(
      node, "describe_parameters",
      [parameters](const std::shared_ptr<DescribeParameters::Request> request,
                   std::shared_ptr<DescribeParameters::Response> response) {
        try {
          // As with the types, an exception leaves the list as it was, so one undeclared name
          // gives an empty reply.
          response->descriptors = parameters->describe_parameters(request->names);
        } catch (const exceptions::ParameterNotDeclaredException& e) {
          RCLCPP_DEBUG(rclcpp::get_logger("rclcpp"), "Failed to describe parameters: %s", e.what());
        }
      },
      qos_profile);

  list_parameters_service_ = offer<ListParameters>(
      node, "list_parameters",
      [parameters](const std::shared_ptr<ListParameters::Request> request,
                   std::shared_ptr<ListParameters::Response> response) {
        // Prefixes and depth go through unchanged; list_parameters alone decides what they match.
        response->result = parameters->list_parameters(request->prefixes, request->depth);
      },
      qos_profile);
}

}  // namespace rclcpp
