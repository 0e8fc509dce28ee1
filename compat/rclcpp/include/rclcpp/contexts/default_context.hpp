/*
 * Derives a context type from Context, adding only pointer aliases and a constructor, and declares
 * the function that hands out the global default one as a shared pointer.
 */
#ifndef RCLCPP__CONTEXTS__DEFAULT_CONTEXT_HPP_
#define RCLCPP__CONTEXTS__DEFAULT_CONTEXT_HPP_

#include <memory>

#include "rclcpp/context.hpp"

namespace rclcpp {
namespace contexts {

class DefaultContext : public rclcpp::Context {
 public:
  using SharedPtr = std::shared_ptr<DefaultContext>;
  using ConstSharedPtr = std::shared_ptr<const DefaultContext>;
  using WeakPtr = std::weak_ptr<DefaultContext>;
  using UniquePtr = std::unique_ptr<DefaultContext>;

  DefaultContext();
};

DefaultContext::SharedPtr get_global_default_context();

}  // namespace contexts
}  // namespace rclcpp

#endif  // RCLCPP__CONTEXTS__DEFAULT_CONTEXT_HPP_
