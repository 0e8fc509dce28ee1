// The driver as a component (tervane_driver::tervaneDriver) for a component container.
//
// The container makes the node, adds it to its own executor and spins it; nothing calls
// initialize as tervane_driver_node's main does. The node therefore starts itself once made, on a
// thread of its own: that thread does what initialize does, but its wait for the first data
// packet only waits, while the container's executor answers the services. Neither the container's
// load request nor its executor is held up, and no second executor ever spins the node.
#include <exception>
#include <memory>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp_components/node_factory.hpp>
#include <rclcpp_components/node_factory_template.hpp>
#include <rclcpp_components/register_node_macro.hpp>
#include <thread>

#include "tervane_driver/console.hpp"
#include "tervane_driver/tervane_driver.hpp"

namespace tervane_driver {

namespace {

// What the container holds for the component: the node and its start-up thread, which ends
// before the node is released.
class StartedDriver {
 public:
  explicit StartedDriver(const rclcpp::NodeOptions& options)
      : node(std::make_shared<tervaneDriver>(options)), start_thread([this] { start(); }) {}

  ~StartedDriver() {
    // A start-up still waiting for the first data packet gives up within one wait of its source.
    node->stop_requested = true;
    start_thread.join();
  }

  StartedDriver(const StartedDriver&) = delete;
  StartedDriver& operator=(const StartedDriver&) = delete;

  const std::shared_ptr<tervaneDriver> node;

 private:
  void start() {
    try {
      if (node->initializeWith(&tervaneDriver::getLidarInformation)) {
        return;
      }
      // Giving up because the container is ending, or the component is being unloaded, is no
      // failure.
      if (node->keepRunning()) {
        RCLCPP_ERROR(node->get_logger(), "cannot initialize tervane driver.");
      }
    } catch (const std::exception& error) {
      if (node->keepRunning()) {
        console::printLine(console::kRed, error.what());
      }
    }
    // A failed start leaves the node inert in a container that goes on: whatever start-up had
    // begun (the device-information thread) ends, and the services answer that the device is
    // not ready.
    node->stop_requested = true;
  }

  std::thread start_thread;
};

}  // namespace

}  // namespace tervane_driver

namespace rclcpp_components {

// The container looks the component up by its class name and asks this factory for it; in
// place of the plain make_shared of the general template, the node comes with its start-up.
template <>
class NodeFactoryTemplate<tervane_driver::tervaneDriver> : public NodeFactory {
 public:
  NodeInstanceWrapper create_node_instance(const rclcpp::NodeOptions& options) override {
    auto driver = std::make_shared<tervane_driver::StartedDriver>(options);
    return NodeInstanceWrapper(driver, [](const std::shared_ptr<void>& instance) {
      return static_cast<tervane_driver::StartedDriver*>(instance.get())
          ->node->get_node_base_interface();
    });
  }
};

}  // namespace rclcpp_components

RCLCPP_COMPONENTS_REGISTER_NODE(tervane_driver::tervaneDriver)
