// ROS name rules as rcl and rmw apply them, by table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "names.hpp"
#include "rclcpp/exceptions.hpp"

namespace {

using rclcpp::detail::expand_topic_or_service_name;
using rclcpp::detail::NameRemap;
using rclcpp::detail::remap_name;

TEST(Names, Expansion) {
  struct Case {
    const char* name;
    const char* ns;
    const char* expected;
  };
  const Case cases[] = {
      {"points", "/", "/points"},
      {"points", "/kx", "/kx/points"},
      {"points", "/a/b", "/a/b/points"},
      {"/points", "/kx", "/points"},
      {"~", "/", "/driver"},
      {"~/status", "/", "/driver/status"},
      {"~/status", "/kx", "/kx/driver/status"},
      {"{node}/debug", "/kx", "/kx/driver/debug"},
      {"{ns}/x", "/kx", "/kx/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_topic_or_service_name(c.name, "driver", c.ns, false), c.expected) << c.name;
  }
  // A substitution that expands into an invalid name is caught after expansion.
  EXPECT_THROW(expand_topic_or_service_name("/{ns}/x", "driver", "/kx", false),
               rclcpp::exceptions::InvalidTopicNameError);
}

TEST(Names, InvalidTopicAndServiceNamesThrowTheirErrors) {
  const char* invalid[] = {"",   "1points", "points/", "po ints", "a//b",  "a/1b",     "x~",
                           "~x", "{",       "a}b",     "{bad}",   "pünkt", "with-dash"};
  for (const char* name : invalid) {
    EXPECT_THROW(expand_topic_or_service_name(name, "driver", "/", false),
                 rclcpp::exceptions::InvalidTopicNameError)
        << "'" << name << "'";
    EXPECT_THROW(expand_topic_or_service_name(name, "driver", "/", true),
                 rclcpp::exceptions::InvalidServiceNameError)
        << "'" << name << "'";
  }
  EXPECT_THROW(expand_topic_or_service_name(std::string(300, 'a'), "driver", "/", false),
               rclcpp::exceptions::InvalidTopicNameError);
}

TEST(Names, NodeNamesAndNamespaces) {
  using rclcpp::detail::validate_namespace;
  using rclcpp::detail::validate_node_name;
  for (const char* ok : {"driver", "_x", "tervane_node", "A1"}) {
    EXPECT_FALSE(validate_node_name(ok)) << ok;
  }
  for (const char* bad : {"", "1abc", "a-b", "a/b", "~", "a b"}) {
    EXPECT_TRUE(validate_node_name(bad)) << bad;
  }
  for (const char* ok : {"/", "/kx", "/a/b_c"}) EXPECT_FALSE(validate_namespace(ok)) << ok;
  for (const char* bad : {"", "kx", "/kx/", "//", "/a//b", "/1a", "/a-b"}) {
    EXPECT_TRUE(validate_namespace(bad)) << bad;
  }
  const auto p = validate_namespace("/a//b");
  EXPECT_EQ(p.index, 3u);
}

TEST(Names, Remapping) {
  const std::vector<NameRemap> rules = {
      {"", "__node", "renamed"},        // node rules are not topic rules
      {"other", "points", "/wrong"},    // for another node
      {"", "points", "cloud"},          // relative on both sides
      {"driver", "~/status", "/diag"},  // private name of this node
      {"", "/abs", "/moved/abs"},
  };
  struct Case {
    const char* expanded;
    const char* ns;
    const char* expected;
  };
  const Case cases[] = {
      {"/points", "/", "/cloud"},        {"/kx/points", "/kx", "/kx/cloud"},
      {"/driver/status", "/", "/diag"},  {"/abs", "/kx", "/moved/abs"},
      {"/untouched", "/", "/untouched"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remap_name(c.expanded, rules, "driver", c.ns, false), c.expected) << c.expanded;
  }
}

}  // namespace
