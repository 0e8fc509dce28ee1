#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <memory>
#include <string>
#include <utility>

#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp {

class CallbackGroup;

class Node : public std::enable_shared_from_this<Node> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  // Throws exceptions::InvalidNodeNameError / InvalidNamespaceError for names ROS rejects.
  explicit Node(const std::string& node_name, const NodeOptions& options = NodeOptions());
  explicit Node(const std::string& node_name, const std::string& namespace_,
                const NodeOptions& options = NodeOptions());
  virtual ~Node();

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;
  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  Time now() const;
  const NodeOptions& get_node_options() const;

  template <typename MessageT, typename AllocatorT = std::allocator<void>,
            typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(const std::string& topic_name,
                                               const rclcpp::QoS& qos) {
    return std::make_shared<PublisherT>(transport_->context(), transport_->dds(),
                                        transport_->resolve_name(topic_name, false), qos);
  }

  template <typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
            typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(const std::string& topic_name,
                                                     const rclcpp::QoS& qos, CallbackT&& callback) {
    auto subscription = std::make_shared<SubscriptionT>(transport_->dds(),
                                                        transport_->resolve_name(topic_name, false),
                                                        qos, std::forward<CallbackT>(callback));
    transport_->add_waitable(subscription);
    return subscription;
  }

  template <typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      std::shared_ptr<rclcpp::CallbackGroup> group = nullptr) {
    (void)group;
    auto service = std::make_shared<rclcpp::Service<ServiceT>>(
        transport_->dds(), transport_->resolve_name(service_name, true),
        std::forward<CallbackT>(callback), qos_profile);
    transport_->add_waitable(service);
    return service;
  }

  template <typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
      const std::string& service_name,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      std::shared_ptr<rclcpp::CallbackGroup> group = nullptr) {
    (void)group;
    auto client = std::make_shared<rclcpp::Client<ServiceT>>(
        transport_->context(), transport_->dds(), transport_->resolve_name(service_name, true),
        qos_profile);
    transport_->add_waitable(client);
    return client;
  }

  // The compat runtime's link from a node to its executor and DDS endpoints.
  const std::shared_ptr<detail::NodeTransport>& get_node_transport() const { return transport_; }

 private:
  NodeOptions options_;
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  std::shared_ptr<detail::NodeTransport> transport_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
