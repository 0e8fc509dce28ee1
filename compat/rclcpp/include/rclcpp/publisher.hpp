/*
 * Sends typed messages on a topic through a small template over a type-erased base. The template
 * supplies the type support handle for MessageT at construction and later passes messages on as
 * untyped pointers, so the base and its DDS writer need no knowledge of the message class.
 */
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/dds_endpoints.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"

namespace rclcpp {

class PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(PublisherBase)

  PublisherBase(const std::shared_ptr<detail::NodeTransport>& node,
                const rosidl_message_type_support_t* type_support, const std::string& topic_name,
                const rclcpp::QoS& qos);
  virtual ~PublisherBase();

  const char* get_topic_name() const;
  size_t get_subscription_count() const;
  rclcpp::QoS get_actual_qos() const;

 protected:
  // After shutdown of the context a publish quietly does nothing, as in rclcpp.
  void publish_erased(const void* msg);

 private:
  rclcpp::Context::SharedPtr context_;
  std::string topic_name_;
  rclcpp::QoS qos_;
  detail::DdsWriter writer_;
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher<MessageT, AllocatorT>)

  using ROSMessageType = MessageT;
  using ROSMessageTypeDeleter = std::default_delete<MessageT>;

  Publisher(const std::shared_ptr<detail::NodeTransport>& node, const std::string& topic_name,
            const rclcpp::QoS& qos)
      : PublisherBase(node, rosidl_typesupport_cpp::get_message_type_support_handle<MessageT>(),
                      topic_name, qos) {}

  // The void pointer loses the type, so it must point to the same MessageT whose type support was
  // given to the base.
  void publish(const MessageT& msg) { publish_erased(&msg); }

  // get() leaves ownership with the argument, so the message is freed once the call is over and
  // the pointer must not be kept beyond it.
  void publish(std::unique_ptr<MessageT, ROSMessageTypeDeleter> msg) { publish_erased(msg.get()); }
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
