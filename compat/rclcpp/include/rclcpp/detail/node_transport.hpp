// What a node shares with its endpoints and with the executor that spins it.
#ifndef RCLCPP__DETAIL__NODE_TRANSPORT_HPP_
#define RCLCPP__DETAIL__NODE_TRANSPORT_HPP_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/dds_endpoints.hpp"

namespace rclcpp {
namespace detail {

struct NameRemap;

class NodeTransport {
 public:
  NodeTransport(rclcpp::Context::SharedPtr context, std::string name, std::string namespace_,
                std::vector<NameRemap> remaps);
  ~NodeTransport();

  const rclcpp::Context::SharedPtr& context() const { return context_; }
  const std::shared_ptr<DdsContext>& dds() const { return dds_; }
  const std::string& name() const { return name_; }
  const std::string& namespace_() const { return namespace__; }
  // The node's entry in the node graph of ros_discovery_info.
  uint64_t node_id() const { return node_id_; }

  // The fully qualified, remapped name; throws InvalidTopicNameError / InvalidServiceNameError.
  std::string resolve_name(const std::string& name, bool is_service) const;

  void add_waitable(const std::shared_ptr<Waitable>& waitable);
  // The node's live subscriptions, services and clients.
  std::vector<std::shared_ptr<Waitable>> waitables();

  std::atomic<bool>& associated_with_executor() { return associated_with_executor_; }

 private:
  rclcpp::Context::SharedPtr context_;
  std::shared_ptr<DdsContext> dds_;
  std::string name_;
  std::string namespace__;
  uint64_t node_id_ = 0;
  std::unique_ptr<std::vector<NameRemap>> remaps_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Waitable>> waitables_;
  std::atomic<bool> associated_with_executor_{false};
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__NODE_TRANSPORT_HPP_
