/*
 * Delivers messages of one topic to a user callback. SubscriptionBase owns the reader and fills
 * untyped memory; Subscription decides at compile time which callback form it was given and stores
 * it in one of three slots. execute_one() checks which slot is set, takes at most one message into
 * storage suited to that form, and returns false if nothing was taken.
 */
#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/dds_endpoints.hpp"
#include "rclcpp/detail/node_transport.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_typesupport_cpp/message_type_support.hpp"

namespace rclcpp {

class SubscriptionBase : public detail::Waitable {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(SubscriptionBase)

  SubscriptionBase(const std::shared_ptr<detail::NodeTransport>& node,
                   const rosidl_message_type_support_t* type_support, const std::string& topic_name,
                   const rclcpp::QoS& qos);
  ~SubscriptionBase() override;

  const char* get_topic_name() const;
  size_t get_publisher_count() const;
  rclcpp::QoS get_actual_qos() const;

 protected:
  // The pointer must refer to a constructed message of the type whose type support went to the
  // constructor; void* hides a mismatch from the compiler.
  bool take_erased(void* msg) { return reader_->take(msg); }

 private:
  std::string topic_name_;
  rclcpp::QoS qos_;
  std::unique_ptr<detail::DdsReader> reader_;
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)

  using MessageSharedPtr = std::shared_ptr<MessageT>;
  using ConstMessageSharedPtr = std::shared_ptr<const MessageT>;
  using MessageUniquePtr = std::unique_ptr<MessageT>;

  // Callbacks may take `const MessageT &`, `std::shared_ptr<const MessageT>`,
  // `std::shared_ptr<MessageT>` (also as const references) or `std::unique_ptr<MessageT>`.
  template <typename CallbackT>
  Subscription(const std::shared_ptr<detail::NodeTransport>& node, const std::string& topic_name,
               const rclcpp::QoS& qos, CallbackT&& callback)
      : SubscriptionBase(node, rosidl_typesupport_cpp::get_message_type_support_handle<MessageT>(),
                         topic_name, qos) {
    using F = std::decay_t<CallbackT>;
    // Also true for callbacks taking shared_ptr<const MessageT>, since shared_ptr<MessageT>
    // converts to it.
    constexpr bool takes_shared = std::is_invocable_v<F&, MessageSharedPtr>;
    constexpr bool takes_unique = std::is_invocable_v<F&, MessageUniquePtr>;
    constexpr bool takes_ref = std::is_invocable_v<F&, const MessageT&>;
    static_assert(takes_shared || takes_unique || takes_ref,
                  "subscription callback must take const MessageT &, std::shared_ptr<const "
                  "MessageT>, std::shared_ptr<MessageT> or std::unique_ptr<MessageT>");
    // A unique_ptr converts to a shared_ptr, so a shared_ptr callback satisfies takes_unique too.
    // Without the second test it would land in the unique slot and lose the message reuse.
    if constexpr (takes_unique && !takes_shared) {
      unique_callback_ = std::forward<CallbackT>(callback);
    } else if constexpr (takes_shared) {
      shared_callback_ = std::forward<CallbackT>(callback);
    } else {
      ref_callback_ = std::forward<CallbackT>(callback);
    }
  }

  bool execute_one() override {
    // The same object is refilled on each call, so the callback must copy whatever it needs after
    // it returns.
    if (ref_callback_) {
      if (!take_erased(&reused_)) return false;
      ref_callback_(reused_);
      return true;
    }
    if (shared_callback_) {
      // Reuse the last message (and its buffers) unless the callback kept a reference to it.
      if (!reused_shared_ || reused_shared_.use_count() != 1) {
        reused_shared_ = std::make_shared<MessageT>();
      }
      if (!take_erased(reused_shared_.get())) return false;
      // The callback gets a copy of the pointer, so the count is 2 during the call and back to 1
      // if nothing was kept. A weak_ptr does not count, so a message held only that way is
      // overwritten by the next take.
      shared_callback_(reused_shared_);
      return true;
    }
    // Ownership leaves with the callback, so this form allocates a message per call, even when
    // there is none to take.
    auto msg = std::make_unique<MessageT>();
    if (!take_erased(msg.get())) return false;
    unique_callback_(std::move(msg));
    return true;
  }

 private:
  std::function<void(const MessageT&)> ref_callback_;
  std::function<void(MessageSharedPtr)> shared_callback_;
  std::function<void(MessageUniquePtr)> unique_callback_;
  // Exists whichever callback form is used, so MessageT must be default constructible.
  MessageT reused_;
  MessageSharedPtr reused_shared_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
