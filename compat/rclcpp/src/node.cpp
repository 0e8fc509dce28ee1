#include "rclcpp/node.hpp"

#include <algorithm>
#include <stdexcept>

#include "dds_context.hpp"
#include "names.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp {
namespace detail {

NodeTransport::NodeTransport(rclcpp::Context::SharedPtr context, std::string name,
                             std::string namespace_, std::vector<NameRemap> remaps)
    : context_(std::move(context)),
      dds_(context_->get_sub_context<DdsContext>(context_->get_domain_id())),
      name_(std::move(name)),
      namespace__(std::move(namespace_)),
      remaps_(new std::vector<NameRemap>(std::move(remaps))) {
  node_id_ = dds_->graph_add_node(namespace__, name_);
}

NodeTransport::~NodeTransport() { dds_->graph_remove_node(node_id_); }

std::string NodeTransport::resolve_name(const std::string& name, bool is_service) const {
  const std::string expanded = expand_topic_or_service_name(name, name_, namespace__, is_service);
  return remap_name(expanded, *remaps_, name_, namespace__, is_service);
}

void NodeTransport::add_waitable(const std::shared_ptr<Waitable>& waitable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waitables_.erase(std::remove_if(waitables_.begin(), waitables_.end(),
                                    [](const std::weak_ptr<Waitable>& w) { return w.expired(); }),
                     waitables_.end());
    waitables_.push_back(waitable);
  }
  ActivitySignal::instance().notify();  // a spinning executor picks it up now
}

std::vector<std::shared_ptr<Waitable>> NodeTransport::waitables() {
  std::vector<std::shared_ptr<Waitable>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(waitables_.size());
  for (const auto& w : waitables_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace detail

namespace {

std::vector<detail::NameRemap> remaps_for(const NodeOptions& options) {
  std::vector<detail::NameRemap> out;
  auto append = [&out](const detail::Arguments& args) {
    for (const auto& r : args.remap_rules) out.push_back({r.node, r.from, r.to});
  };
  if (auto local = detail::parse_node_arguments(options)) append(*local);
  if (options.use_global_arguments()) {
    if (auto global = options.context()->global_arguments()) append(*global);
  }
  return out;
}

}  // namespace

Node::Node(const std::string& node_name, const NodeOptions& options)
    : Node(node_name, "", options) {}

Node::Node(const std::string& node_name, const std::string& namespace_, const NodeOptions& options)
    : options_(options), logger_(rclcpp::get_logger("")) {
  const rclcpp::Context::SharedPtr context = options.context();
  if (!context || !context->is_valid()) {
    throw exceptions::RCLError("failed to initialize rcl node",
                               "the given context is not valid, either rclcpp::init() was not "
                               "called or rclcpp::shutdown() was called");
  }
  const detail::NodeIdentity id = detail::resolve_node_identity(node_name, namespace_, options);
  if (detail::NameProblem p = detail::validate_node_name(id.name)) {
    throw exceptions::InvalidNodeNameError(id.name.c_str(), p.message.c_str(), p.index);
  }
  if (detail::NameProblem p = detail::validate_namespace(id.namespace_)) {
    throw exceptions::InvalidNamespaceError(id.namespace_.c_str(), p.message.c_str(), p.index);
  }
  name_ = id.name;
  this->namespace_ = id.namespace_;
  fully_qualified_name_ = id.fully_qualified_name;
  logger_ = rclcpp::get_logger(id.logger_name);
  parameters_ =
      std::make_shared<detail::NodeParameters>(name_, fully_qualified_name_, options, *context);
  clock_ = std::make_shared<rclcpp::Clock>(RCL_ROS_TIME);
  transport_ = std::make_shared<detail::NodeTransport>(context, name_, this->namespace_,
                                                       remaps_for(options));
}

Node::~Node() = default;

const char* Node::get_name() const { return name_.c_str(); }
const char* Node::get_namespace() const { return namespace_.c_str(); }
const char* Node::get_fully_qualified_name() const { return fully_qualified_name_.c_str(); }
rclcpp::Logger Node::get_logger() const { return logger_; }
rclcpp::Clock::SharedPtr Node::get_clock() { return clock_; }
rclcpp::Clock::ConstSharedPtr Node::get_clock() const { return clock_; }
Time Node::now() const { return clock_->now(); }
const NodeOptions& Node::get_node_options() const { return options_; }

}  // namespace rclcpp
