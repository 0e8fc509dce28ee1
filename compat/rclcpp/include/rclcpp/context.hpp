#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rclcpp/init_options.hpp"

namespace rclcpp {

namespace detail {
struct Arguments;
}  // namespace detail

class ContextAlreadyInitialized : public std::runtime_error {
 public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

class Context;

class OnShutdownCallbackHandle {
  friend class Context;

 public:
  using OnShutdownCallbackType = std::function<void()>;

 private:
  std::weak_ptr<OnShutdownCallbackType> callback;
};

// The state of one initialisation of the client library: the parsed command line, the
// shutdown flag and its hooks, and the shared helpers (sub-contexts) of the layers built on it.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using SharedPtr = std::shared_ptr<Context>;
  using ConstSharedPtr = std::shared_ptr<const Context>;
  using WeakPtr = std::weak_ptr<Context>;
  using UniquePtr = std::unique_ptr<Context>;

  template <typename... Args>
  static SharedPtr make_shared(Args&&... args) {
    return std::make_shared<Context>(std::forward<Args>(args)...);
  }

  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  virtual ~Context();

  // Parses the ROS arguments in argv (argv itself is left alone). Throws
  // ContextAlreadyInitialized when still valid, exceptions::RCLInvalidROSArgsError for a
  // malformed ROS argument or parameter file, exceptions::UnknownROSArgsError for unknown flags.
  virtual void init(int argc, char const* const* argv,
                    const rclcpp::InitOptions& init_options = rclcpp::InitOptions());

  bool is_valid() const;

  const rclcpp::InitOptions& get_init_options() const;
  rclcpp::InitOptions get_init_options();

  // The DDS domain: the one set in the init options, else ROS_DOMAIN_ID, else 0.
  size_t get_domain_id() const;

  std::string shutdown_reason() const;

  // Runs the on-shutdown callbacks, wakes every sleep_for() and releases the sub-contexts.
  // Returns false if the context was not valid.
  virtual bool shutdown(const std::string& reason);

  using OnShutdownCallback = OnShutdownCallbackHandle::OnShutdownCallbackType;

  virtual OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  virtual OnShutdownCallbackHandle add_on_shutdown_callback(OnShutdownCallback callback);
  virtual bool remove_on_shutdown_callback(const OnShutdownCallbackHandle& callback_handle);
  std::vector<OnShutdownCallback> get_on_shutdown_callbacks() const;

  // Sleeps, cut short by shutdown(). Returns whether the context is still valid.
  bool sleep_for(const std::chrono::nanoseconds& nanoseconds);

  virtual void interrupt_all_sleep_for();

  // One lazily created instance per type, shared by everyone who asks, until shutdown.
  template <typename SubContext, typename... Args>
  std::shared_ptr<SubContext> get_sub_context(Args&&... args) {
    std::lock_guard<std::recursive_mutex> lock(sub_contexts_mutex_);
    std::type_index type_i(typeid(SubContext));
    auto it = sub_contexts_.find(type_i);
    if (it != sub_contexts_.end()) {
      return std::static_pointer_cast<SubContext>(it->second);
    }
    auto sub_context = std::make_shared<SubContext>(std::forward<Args>(args)...);
    sub_contexts_[type_i] = sub_context;
    return sub_context;
  }

  // Compat runtime only: the ROS arguments given to init() (empty before it).
  std::shared_ptr<const detail::Arguments> global_arguments() const;

 protected:
  void clean_up();

 private:
  mutable std::recursive_mutex init_mutex_;
  std::atomic<bool> valid_{false};
  rclcpp::InitOptions init_options_;
  size_t domain_id_ = 0;
  std::string shutdown_reason_;
  std::shared_ptr<const detail::Arguments> global_arguments_;

  mutable std::mutex on_shutdown_callbacks_mutex_;
  std::vector<std::shared_ptr<OnShutdownCallback>> on_shutdown_callbacks_;

  // Bumped by every interrupt; sleepers wait on it as a futex word.
  std::atomic<uint32_t> interrupt_generation_{0};

  std::recursive_mutex sub_contexts_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> sub_contexts_;
};

std::vector<Context::SharedPtr> get_contexts();

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
