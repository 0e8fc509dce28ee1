/*
 * Supplies the default allocator and the bodies of two option holders, plus the text of two
 * exceptions. The allocator wraps the C heap functions and carries no state. The option setters
 * store their argument unchecked and return the same object, so calls can be chained; the getters
 * read the stored value back. Nothing is validated or acted on here, so a setting matters only to
 * the code that later reads it. The exception helpers build their complete message before the
 * exception is thrown.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "rcl/allocator.h"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/init_options.hpp"
#include "rclcpp/node_options.hpp"

namespace {

// The last parameter is the allocator's state, left unnamed because the C heap needs none. Memory
// from these four functions is all from one heap, so a block from any of them can go to
// default_deallocate.
void* default_allocate(size_t size, void*) { return std::malloc(size); }
void default_deallocate(void* pointer, void*) { std::free(pointer); }
void* default_reallocate(void* pointer, size_t size, void*) { return std::realloc(pointer, size); }
void* default_zero_allocate(size_t number_of_elements, size_t size_of_element, void*) {
  return std::calloc(number_of_elements, size_of_element);
}

}  // namespace

// Returned by value with a null state, which is enough because none of the four functions reads
// it. Copies are therefore interchangeable: memory obtained through one can be released through
// another.
extern "C" rcl_allocator_t rcl_get_default_allocator(void) {
  rcl_allocator_t allocator;
  allocator.allocate = default_allocate;
  allocator.deallocate = default_deallocate;
  allocator.reallocate = default_reallocate;
  allocator.zero_allocate = default_zero_allocate;
  allocator.state = nullptr;
  return allocator;
}

namespace rclcpp {

// The allocator is only stored here; constructing the options allocates nothing through it.
InitOptions::InitOptions(rcl_allocator_t allocator) : allocator_(allocator) {}

bool InitOptions::auto_initialize_logging() const { return initialize_logging_; }

// Returns a reference to this object, not a copy, so a chain such as
// auto_initialize_logging(false).set_domain_id(3) changes one and the same object.
InitOptions& InitOptions::auto_initialize_logging(bool initialize_logging) {
  initialize_logging_ = initialize_logging;
  return *this;
}

InitOptions& InitOptions::set_domain_id(size_t domain_id) {
  domain_id_ = domain_id;
  return *this;
}

size_t InitOptions::get_domain_id() const { return domain_id_; }

NodeOptions::NodeOptions(rcl_allocator_t allocator) : allocator_(allocator) {}

rclcpp::Context::SharedPtr NodeOptions::context() const { return context_; }

NodeOptions& NodeOptions::context(rclcpp::Context::SharedPtr context) {
  context_ = context;
  return *this;
}

// Hands out a reference to the member, so it must not outlive these options, and a later call of
// the setter changes what it shows.
const std::vector<std::string>& NodeOptions::arguments() const { return arguments_; }

NodeOptions& NodeOptions::arguments(const std::vector<std::string>& arguments) {
  arguments_ = arguments;
  return *this;
}

// The non-const overload lets a caller edit the list in place, for example by push_back, without
// going through the setter.
std::vector<rclcpp::Parameter>& NodeOptions::parameter_overrides() { return parameter_overrides_; }

const std::vector<rclcpp::Parameter>& NodeOptions::parameter_overrides() const {
  return parameter_overrides_;
}

// Replaces the whole list instead of merging into it: overrides set earlier are gone. Names are
// not compared, so duplicates stay in the list in the given order.
NodeOptions& NodeOptions::parameter_overrides(
    const std::vector<rclcpp::Parameter>& parameter_overrides) {
  parameter_overrides_ = parameter_overrides;
  return *this;
}

bool NodeOptions::use_global_arguments() const { return use_global_arguments_; }

NodeOptions& NodeOptions::use_global_arguments(bool use_global_arguments) {
  use_global_arguments_ = use_global_arguments;
  return *this;
}

bool NodeOptions::enable_rosout() const { return enable_rosout_; }

NodeOptions& NodeOptions::enable_rosout(bool enable_rosout) {
  enable_rosout_ = enable_rosout;
  return *this;
}

bool NodeOptions::use_intra_process_comms() const { return use_intra_process_comms_; }

NodeOptions& NodeOptions::use_intra_process_comms(bool use_intra_process_comms) {
  use_intra_process_comms_ = use_intra_process_comms;
  return *this;
}

bool NodeOptions::enable_topic_statistics() const { return enable_topic_statistics_; }

NodeOptions& NodeOptions::enable_topic_statistics(bool enable_topic_statistics) {
  enable_topic_statistics_ = enable_topic_statistics;
  return *this;
}

bool NodeOptions::start_parameter_services() const { return start_parameter_services_; }

NodeOptions& NodeOptions::start_parameter_services(bool start_parameter_services) {
  start_parameter_services_ = start_parameter_services;
  return *this;
}

bool NodeOptions::start_parameter_event_publisher() const {
  return start_parameter_event_publisher_;
}

NodeOptions& NodeOptions::start_parameter_event_publisher(bool start_parameter_event_publisher) {
  start_parameter_event_publisher_ = start_parameter_event_publisher;
  return *this;
}

bool NodeOptions::use_clock_thread() const { return use_clock_thread_; }

NodeOptions& NodeOptions::use_clock_thread(bool use_clock_thread) {
  use_clock_thread_ = use_clock_thread;
  return *this;
}

bool NodeOptions::allow_undeclared_parameters() const { return allow_undeclared_parameters_; }

NodeOptions& NodeOptions::allow_undeclared_parameters(bool allow_undeclared_parameters) {
  allow_undeclared_parameters_ = allow_undeclared_parameters;
  return *this;
}

bool NodeOptions::automatically_declare_parameters_from_overrides() const {
  return automatically_declare_parameters_from_overrides_;
}

NodeOptions& NodeOptions::automatically_declare_parameters_from_overrides(
    bool automatically_declare_parameters_from_overrides) {
  automatically_declare_parameters_from_overrides_ =
      automatically_declare_parameters_from_overrides;
  return *this;
}

const rcl_allocator_t& NodeOptions::allocator() const { return allocator_; }

// Takes effect only for later reads of allocator(); nothing already allocated is moved over.
NodeOptions& NodeOptions::allocator(rcl_allocator_t allocator) {
  allocator_ = allocator;
  return *this;
}

namespace exceptions {

// Builds three lines: the error, the quoted name and a caret under the offending character. All
// three pointers must be non-null, since they are appended as C strings.
std::string NameValidationError::format_error(const char* name_type, const char* name,
                                              const char* error_msg, size_t invalid_index) {
  std::string msg = "";
  msg += std::string("Invalid ") + name_type + ": " + error_msg + ":\n";
  msg += std::string("  '") + name + "'\n";
  // The three spaces cover the two of indentation and the opening quote of the line above. For the
  // name "a b" and index 1, one more space follows and the caret lands in column 4, under the
  // blank.
  msg += std::string("   ") + std::string(invalid_index, ' ') + "^\n";
  return msg;
}

namespace {

// Puts a comma before each entry but the first: {"-x", "--y"} gives "'-x', '--y'" after the
// prefix. An empty list gives the prefix alone.
std::string join_unknown(const std::vector<std::string>& args) {
  std::string out = "found unknown ROS arguments: ";
  for (size_t i = 0; i < args.size(); ++i) {
    out += (i == 0 ? "'" : ", '") + args[i] + "'";
  }
  return out;
}

}  // namespace

// The base class is initialised before the member, so join_unknown reads the list while it is
// still intact and only then is it moved. The named rvalue reference is an lvalue, so passing it
// to join_unknown moves nothing.
UnknownROSArgsError::UnknownROSArgsError(std::vector<std::string>&& unknown_ros_args_in)
    : std::runtime_error(join_unknown(unknown_ros_args_in)),
      unknown_ros_args(std::move(unknown_ros_args_in)) {}

}  // namespace exceptions
}  // namespace rclcpp
