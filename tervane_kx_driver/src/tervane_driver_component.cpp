// The driver as the component tervane_driver::tervaneDriver for a component container.
//
// The container makes the node, adds it to its own executor and spins it; nothing calls
// initialize as tervane_driver_node's main does. So the factory that the container asks for the
// component makes a node that starts itself (SelfStartingDriver) in place of the general
// template's plain make_shared.
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_components/node_factory.hpp>
#include <rclcpp_components/node_factory_template.hpp>
#include <rclcpp_components/register_node_macro.hpp>

#include "tervane_driver/self_starting_driver.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace rclcpp_components {

template <>
class NodeFactoryTemplate<tervane_driver::tervaneDriver> : public NodeFactory {
 public:
  NodeInstanceWrapper create_node_instance(const rclcpp::NodeOptions& options) override {
    // The container holds the driver with its start-up, and releases both together.
    auto driver = std::make_shared<tervane_driver::SelfStartingDriver>(options);
    return NodeInstanceWrapper(driver, [](const std::shared_ptr<void>& instance) {
      return static_cast<tervane_driver::SelfStartingDriver*>(instance.get())
          ->node()
          ->get_node_base_interface();
    });
  }
};

}  // namespace rclcpp_components

RCLCPP_COMPONENTS_REGISTER_NODE(tervane_driver::tervaneDriver)
