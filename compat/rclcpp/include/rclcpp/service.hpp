/*
 * Answers requests on a named service. ServiceBase owns the DDS reader for requests and the writer
 * for responses and handles messages as untyped pointers, while the Service template supplies the
 * concrete types and the user's callback. Each execute_one() takes one request with its client's
 * identity, runs the callback, and sends the response under that same identity.
 */
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/dds_endpoints.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/macros.hpp"
#include "rmw/types.h"
#include "rosidl_typesupport_cpp/service_type_support.hpp"

namespace rclcpp {

class ServiceBase : public detail::Waitable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServiceBase)

  ServiceBase(const std::shared_ptr<detail::NodeTransport>& node,
              const rosidl_service_type_support_t* type_support, const std::string& service_name,
              const rmw_qos_profile_t& qos_profile);
  ~ServiceBase() override;

  const char* get_service_name() const;

 protected:
  // Takes the next request; header receives the client's identity as rmw_fastrtps forms it.
  bool take_request_erased(void* request, rmw_request_id_t& header);
  // The header must be the one received with the request, as it ties the response to the waiting
  // client. The compiler cannot check that response points to the type described by the
  // constructor's type support.
  void send_response_erased(const rmw_request_id_t& header, const void* response);

 private:
  std::string service_name_;
  std::unique_ptr<detail::DdsReader> request_reader_;
  std::unique_ptr<detail::DdsWriter> response_writer_;
};

template <typename ServiceT>
class Service : public ServiceBase, public std::enable_shared_from_this<Service<ServiceT>> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Service)

  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using SharedRequestId = std::shared_ptr<rmw_request_id_t>;

  // Callbacks take (shared_ptr<Request>, shared_ptr<Response>) or
  // (shared_ptr<rmw_request_id_t>, shared_ptr<Request>, shared_ptr<Response>); the response is
  // sent when the callback returns.
  template <typename CallbackT>
  Service(const std::shared_ptr<detail::NodeTransport>& node, const std::string& service_name,
          CallbackT&& callback, const rmw_qos_profile_t& qos_profile)
      : ServiceBase(node, rosidl_typesupport_cpp::get_service_type_support_handle<ServiceT>(),
                    service_name, qos_profile) {
    using F = std::decay_t<CallbackT>;
    // The two-argument form is tested first, so a callable that accepts both forms is called
    // without the request id. The callable must be copyable, because std::function requires it.
    if constexpr (std::is_invocable_v<F&, SharedRequest, SharedResponse>) {
      callback_ = [cb = std::forward<CallbackT>(callback)](
                      const SharedRequestId&, SharedRequest request,
                      SharedResponse response) mutable { cb(request, response); };
    } else {
      static_assert(std::is_invocable_v<F&, SharedRequestId, SharedRequest, SharedResponse>,
                    "service callback must take (shared_ptr<Request>, shared_ptr<Response>) or "
                    "(shared_ptr<rmw_request_id_t>, shared_ptr<Request>, shared_ptr<Response>)");
      callback_ = std::forward<CallbackT>(callback);
    }
  }

  // Sends at once. execute_one() also sends when the callback returns, so calling this from inside
  // the callback gives the same request two responses.
  void send_response(rmw_request_id_t& req_id, Response& response) {
    send_response_erased(req_id, &response);
  }

  // Request, header and response are new for each call, so a callback may keep them without a
  // later request overwriting them. Changes to the response after the callback returns are not
  // sent, and an exception from the callback skips the send.
  bool execute_one() override {
    auto request = std::make_shared<Request>();
    auto header = std::make_shared<rmw_request_id_t>();
    if (!take_request_erased(request.get(), *header)) return false;
    auto response = std::make_shared<Response>();
    callback_(header, request, response);
    send_response_erased(*header, response.get());
    return true;
  }

 private:
  std::function<void(const SharedRequestId&, SharedRequest, SharedResponse)> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
