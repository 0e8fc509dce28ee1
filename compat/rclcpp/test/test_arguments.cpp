/*
 * Checks how a command line and its parameter files become typed parameter values, remap rules,
 * log settings and node identities. Most tests run parse_arguments and then look either at the
 * Arguments it returns or, through overrides, at the values that apply to one fully qualified node
 * name. YAML text goes to disk through TempYaml, whose object must live until its path has been
 * parsed. Rejected input is judged by the type and text of the exception. Input that could exhaust
 * memory, stack or time is parsed in a limited child process, which reports through its exit code
 * and stderr.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/utilities.hpp"

namespace {

using rclcpp::ParameterValue;
using rclcpp::detail::Arguments;
using rclcpp::detail::parse_arguments;

// Returns a map of its own, so callers may keep it after the temporary Arguments is gone.
std::map<std::string, ParameterValue> overrides(const std::vector<std::string>& args,
                                                const std::string& fqn = "/tervane_node") {
  return parse_arguments(args, "test").parameters_for_node(fqn);
}

// A parameter file that removes itself.
class TempYaml {
 public:
  explicit TempYaml(const std::string& text) {
    // mkstemps replaces the six X's in place, so the template has to be a writable array and path_
    // is copied from it only afterwards.
    char name[] = "/tmp/test_arguments_XXXXXX.yaml";
    // 5 is the length of ".yaml", the suffix that mkstemps leaves alone behind the X's.
    const int fd = mkstemps(name, 5);
    path_ = name;
    close(fd);
    // The file is reopened by name. The temporary stream flushes and closes at the end of this
    // statement, so the whole text is on disk before the constructor returns.
    std::ofstream(path_) << text;
  }
  ~TempYaml() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct TypingCase {
  // Passed as the argument of -p and printed on failure; each rule in the table sets a parameter
  // called v.
  const char* rule;
  ParameterValue expected;
};

TEST(Arguments, ParameterValuesAreTypedAsRclDoes) {
  const TypingCase cases[] = {
      {"v:=2368", ParameterValue(int64_t{2368})},
      {"v:=-5", ParameterValue(int64_t{-5})},
      {"v:=0x10", ParameterValue(int64_t{16})},
      {"v:=010", ParameterValue(int64_t{8})},
      {"v:=02368", ParameterValue(2368.0)},  // not octal, so strtod's turn
      {"v:=2368.0", ParameterValue(2368.0)},
      {"v:=1e3", ParameterValue(1000.0)},
      {"v:=.5", ParameterValue(0.5)},
      {"v:=true", ParameterValue(true)},
      {"v:=On", ParameterValue(true)},
      {"v:=no", ParameterValue(false)},
      {"v:=FALSE", ParameterValue(false)},
      {"v:=lidar", ParameterValue(std::string("lidar"))},
      {"v:=192.168.1.200", ParameterValue(std::string("192.168.1.200"))},
      {"v:='2368'", ParameterValue(std::string("2368"))},
      {"v:=\"true\"", ParameterValue(std::string("true"))},
      {"v:=null", ParameterValue(std::string("null"))},
      {"v:=[1, 2, 3]", ParameterValue(std::vector<int64_t>{1, 2, 3})},
      {"v:=[1.5, 2.0]", ParameterValue(std::vector<double>{1.5, 2.0})},
      {"v:=[true, off]", ParameterValue(std::vector<bool>{true, false})},
      {"v:=[a, '1']", ParameterValue(std::vector<std::string>{"a", "1"})},
  };
  for (const auto& c : cases) {
    const auto values = overrides({"prog", "--ros-args", "-p", c.rule});
    // ASSERT ends the test here when v is missing, so the at() calls below cannot throw.
    ASSERT_EQ(values.count("v"), 1u) << c.rule;
    EXPECT_EQ(values.at("v"), c.expected)
        << c.rule << " gave " << rclcpp::to_string(values.at("v").get_type()) << " "
        << rclcpp::to_string(values.at("v"));
  }
  // -.inf is YAML's spelling of negative infinity, which equals -HUGE_VAL for IEEE 754 doubles.
  const auto inf = overrides({"prog", "--ros-args", "-p", "v:=-.inf"});
  EXPECT_EQ(inf.at("v").get<double>(), -HUGE_VAL);
}

struct MalformedCase {
  // What follows the program name; the test puts "prog" in front.
  std::vector<std::string> args;
  const char* named;  // what the message must name
};

TEST(Arguments, MalformedRosArgumentsNameTheArgument) {
  // The message quotes the flag as it was typed together with its value, so --param and -p lead to
  // different texts. A flag that ends the line without its value is reported as trailing instead.
  const MalformedCase cases[] = {
      {{"--ros-args", "-p"}, "trailing -p flag"},
      {{"--ros-args", "--param", "port"}, "'--param port'"},
      {{"--ros-args", "-p", "port:="}, "'-p port:='"},
      {{"--ros-args", "-p", "v:=[1, a]"}, "'-p v:=[1, a]'"},
      {{"--ros-args", "-p", "v:={a: 1}"}, "'-p v:={a: 1}'"},
      {{"--ros-args", "-r", "__ns:=relative"}, "'-r __ns:=relative'"},
      {{"--ros-args", "-r", "no_assignment"}, "'-r no_assignment'"},
      {{"--ros-args", "--remap"}, "trailing --remap flag"},
      {{"--ros-args", "--params-file", "/nonexistent/params.yaml"}, "/nonexistent/params.yaml"},
      {{"--ros-args", "--params-file"}, "trailing --params-file flag"},
      {{"--ros-args", "--log-level", "loud"}, "'--log-level loud'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    try {
      parse_arguments(args, "failed to initialize rcl");
      // Reached only when nothing was thrown. ADD_FAILURE records the failure without returning,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const rclcpp::exceptions::RCLInvalidROSArgsError& e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this tests for a prefix: the second
      // argument of parse_arguments must open the message.
      EXPECT_EQ(what.rfind("failed to initialize rcl: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.named), std::string::npos) << what;
    }
  }
}

TEST(Arguments, OnlyTheRosBlocksAreParsed) {
  // The first -p stands before any --ros-args and is an ordinary argument. The block then takes
  // x:=1 and ends at --, which makes the second -p ordinary again. The second --ros-args opens
  // another block that runs to the end of the line.
  const Arguments a = parse_arguments({"prog", "-p", "--ros-args", "-p", "x:=1", "--", "-p", "y:=2",
                                       "--ros-args", "--log-level", "debug"},
                                      "test");
  // Outside a block "y:=2" is a remap rule in its deprecated spelling, applied with a warning.
  EXPECT_EQ(a.unparsed_args, (std::vector<std::string>{"prog", "-p", "-p"}));
  ASSERT_EQ(a.remap_rules.size(), 1u);
  EXPECT_EQ(a.remap_rules[0].from, "y");
  EXPECT_EQ(a.parameters_for_node("/n").count("x"), 1u);
  EXPECT_EQ(a.parameters_for_node("/n").count("y"), 0u);
  ASSERT_EQ(a.log_levels.size(), 1u);
  // The name debug is stored as the numeric severity 10.
  EXPECT_EQ(a.log_levels[0].level, 10);

  const char* argv[] = {"prog", "file.pcap", "--ros-args", "-p", "x:=1"};
  // No -- closes this block, so everything from --ros-args to the end is removed.
  EXPECT_EQ(rclcpp::remove_ros_arguments(5, argv), (std::vector<std::string>{"prog", "file.pcap"}));
}

TEST(Arguments, LogOutputSwitchesTheLastOneWins) {
  struct Case {
    std::vector<std::string> flags;
    bool stdout_logs;
    bool rosout_logs;
  };
  // Flags take effect from left to right. In the third case rosout is switched off and on again
  // and ends up true, while stdout stays off because nothing enables it later. The external
  // library switch changes neither value.
  const Case cases[] = {
      {{}, true, true},
      {{"--disable-rosout-logs"}, true, false},
      {{"--disable-stdout-logs", "--disable-rosout-logs", "--enable-rosout-logs"}, false, true},
      {{"--disable-external-lib-logs"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args{"prog", "--ros-args"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Arguments a = parse_arguments(args, "test");
    EXPECT_EQ(a.stdout_logs, c.stdout_logs);
    EXPECT_EQ(a.rosout_logs, c.rosout_logs);
    // A flag the parser did not recognise would be left over here, so this shows that the external
    // library switch is known even though it changes nothing above.
    EXPECT_TRUE(a.unparsed_ros_args.empty());
  }
}

TEST(Arguments, UnknownRosFlagsFailContextInit) {
  auto context = std::make_shared<rclcpp::Context>();
  // A valid -p rule stands between the two unknown flags: parsing must go on past the first one,
  // so that a single message lists both in their order.
  const char* argv[] = {"prog", "--ros-args", "--bogus", "-p", "x:=1", "--whatever"};
  try {
    context->init(6, argv);
    FAIL() << "init accepted unknown ROS arguments";
  } catch (const rclcpp::exceptions::UnknownROSArgsError& e) {
    EXPECT_STREQ(e.what(), "found unknown ROS arguments: '--bogus', '--whatever'");
  }
  // A failed init must not leave the context half started.
  EXPECT_FALSE(context->is_valid());
}

TEST(Arguments, ParameterFilesMatchTheNodeNameOrWildcards) {
  TempYaml file(
      "/**:\n"
      "  ros__parameters:\n"
      "    everywhere: 1\n"
      "    nested:\n"
      "      level:\n"
      "        value: \"lidar\"\n"
      "tervane_node:\n"
      "  ros__parameters:\n"
      "    root_only: [1, 2]\n"
      "/ns/tervane_node:\n"
      "  ros__parameters:\n"
      "    in_ns: 2.5\n"
      "ns:\n"
      "  other_node:\n"
      "    ros__parameters:\n"
      "      nested_key: true\n"
      "/**/tervane_node:\n"
      "  ros__parameters:\n"
      "    any_ns: off\n");
  const std::vector<std::string> args = {"prog", "--ros-args", "--params-file", file.path()};

  // The same file is read again for each node name. at() throws on a missing key, so an absent
  // parameter fails the test as well as a wrong value does.
  const auto root = overrides(args, "/tervane_node");
  EXPECT_EQ(root.at("everywhere"), ParameterValue(int64_t{1}));
  EXPECT_EQ(root.at("nested.level.value"), ParameterValue(std::string("lidar")));
  EXPECT_EQ(root.at("root_only"), ParameterValue(std::vector<int64_t>{1, 2}));
  EXPECT_EQ(root.at("any_ns"), ParameterValue(false));
  // in_ns belongs to the key /ns/tervane_node, which does not match the node of the same name in
  // the root namespace.
  EXPECT_EQ(root.count("in_ns"), 0u);

  const auto in_ns = overrides(args, "/ns/tervane_node");
  EXPECT_EQ(in_ns.at("in_ns"), ParameterValue(2.5));
  EXPECT_EQ(in_ns.count("root_only"), 0u);  // a plain name means the root namespace
  EXPECT_EQ(in_ns.count("everywhere"), 1u);
  EXPECT_EQ(in_ns.count("any_ns"), 1u);

  // Reaches the parameter through the two nested maps, which have to be joined into one node name
  // before they can match.
  EXPECT_EQ(overrides(args, "/ns/other_node").at("nested_key"), ParameterValue(true));
}

TEST(Arguments, LaterNodeKeysWinAsInRcl) {
  TempYaml file(
      "/**:\n"
      "  ros__parameters:\n"
      "    port: 1\n"
      "    rate: 1.0\n"
      "tervane_node:\n"
      "  ros__parameters:\n"
      "    port: 2\n");
  // The node's own key comes after /** in the file, so it wins there.
  EXPECT_EQ(overrides({"p", "--ros-args", "--params-file", file.path()}).at("port"),
            ParameterValue(int64_t{2}));
  // -p goes under /**, which the file introduced first: the node key still wins for port,
  // while the later -p replaces the file's rate.
  const auto values = overrides(
      {"p", "--ros-args", "--params-file", file.path(), "-p", "port:=3", "-p", "rate:=3.0"});
  EXPECT_EQ(values.at("port"), ParameterValue(int64_t{2}));
  EXPECT_EQ(values.at("rate"), ParameterValue(3.0));
  // A node-specific -p rule is the node's key: after the file, it wins.
  EXPECT_EQ(
      overrides({"p", "--ros-args", "--params-file", file.path(), "-p", "tervane_node:port:=4"})
          .at("port"),
      ParameterValue(int64_t{4}));
}

TEST(Arguments, InvalidParameterFilesAreErrorsNamingTheFile) {
  const char* bad_files[] = {
      "tervane_node:\n  ros__parameters:\n    port: [1, 2.0]\n",  // mixed sequence
      "tervane_node:\n  ros__parameters:\n    port:\n",           // no value
      "tervane_node:\n  port: 1\n",                               // value above ros__parameters
      "tervane_node: [unclosed\n",                                // not YAML
  };
  for (const char* text : bad_files) {
    TempYaml file(text);
    try {
      // The prefix given here is what a failing init would use; the check below looks only for the
      // part that names the file.
      parse_arguments({"p", "--ros-args", "--params-file", file.path()},
                      "failed to initialize rcl");
      ADD_FAILURE() << "accepted:\n" << text;
    } catch (const rclcpp::exceptions::RCLInvalidROSArgsError& e) {
      // The match stops at the closing quote, because the reason that follows differs between the
      // four files.
      EXPECT_NE(std::string(e.what()).find("Couldn't parse params file: '--params-file " +
                                           file.path() + "'"),
                std::string::npos)
          << e.what();
    }
  }
}

// Parses `args` in a child process that may use at most 1 GiB more and 10 s, and exits 0 when the
// parse failed with the ROS-arguments error, whose text goes to stderr. A reader that takes an
// endless stream whole or recurses once per bracket ends the child instead of this process (or
// the host's memory).
void refusedInBoundedChild(const std::vector<std::string>& args) {
  // On top of what is mapped already, which under a sanitizer includes its shadow memory.
  rlim_t mapped = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel prints VmSize in kB. substr(7) drops "VmSize:", stoull skips the blanks before
    // the number, and the factor 1024 turns the result into bytes.
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
  }
  // RLIMIT_AS covers the whole address space, so the present size has to be added to the
  // allowance; 1UL << 30 is 1 GiB.
  const rlimit memory = {mapped + (1UL << 30), mapped + (1UL << 30)};
  setrlimit(RLIMIT_AS, &memory);
  // The default action of SIGALRM kills the process. A parse that hangs therefore ends by a
  // signal, which ExitedWithCode(0) does not accept.
  alarm(10);
  try {
    parse_arguments(args, "failed to initialize rcl");
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    std::exit(0);
  } catch (const std::exception& e) {
    // An allocation beyond the limit arrives here as std::bad_alloc and gives 2, which keeps it
    // apart from a proper refusal (0) and from accepted input (1).
    std::fprintf(stderr, "other exception: %s\n", e.what());
    std::exit(2);
  }
  std::fprintf(stderr, "accepted\n");
  std::exit(1);
}

TEST(Arguments, ParameterFilesThatCannotBeReadWholeAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fixed place: the death tests' children run this test again and must name the same files.
  const std::string dir = testing::TempDir() + "test_arguments_unreadable";
  const std::string fifo = dir + "/fifo.yaml";
  const std::string large = dir + "/large.yaml";
  // The child repeats these steps as well, and mkfifo fails if the name exists, so leftovers have
  // to go first.
  std::remove(fifo.c_str());
  std::remove(large.c_str());
  // The result is ignored because the directory may already be there; if it could not be made, the
  // mkfifo assertion fails.
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Valid YAML all through (one long comment), only too much of it.
  {
    // The inner block closes the stream, so all 5 MiB are on disk before the file is parsed.
    std::ofstream out(large);
    out << "tervane_node:\n  ros__parameters:\n    port: 1\n#";
    out << std::string(5 * 1024 * 1024, 'x') << "\n";
  }
  struct Case {
    std::string path;
    const char* reason;  // a regular expression for the message's end
  };
  // /dev/zero never reaches an end of file, so a reader that waits for one would run into the
  // child's memory or time limit.
  const Case cases[] = {
      {"/dev/zero", "is not a regular file"},
      {fifo, "is not a regular file"},  // nobody writes to it: opening it must not wait
      {dir, "is a directory"},
      {large, "is larger than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The last argument is a regular expression searched for in the child's stderr, where
    // refusedInBoundedChild puts "refused: " before the message.
    EXPECT_EXIT(refusedInBoundedChild({"p", "--ros-args", "--params-file", c.path}),
                ::testing::ExitedWithCode(0),
                "refused: failed to initialize rcl: Couldn't parse params file: '--params-file " +
                    c.path + "'. Error: Parameter file " + c.path + " " + c.reason);
  }
  std::remove(fifo.c_str());
  std::remove(large.c_str());
  // rmdir removes only an empty directory, so both files have to be deleted before it.
  rmdir(dir.c_str());
}

TEST(Arguments, NestingIsBoundedInFilesAndOnTheCommandLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // None of the 100000 brackets is ever closed. The expected message is about depth, so the limit
  // must strike before the missing ends are noticed.
  const std::string brackets(100000, '[');
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{a: ";
  // With the threadsafe style the child runs this test from its start and gets files with other
  // random names, which is why the pattern below leaves the path out.
  const TempYaml deep_sequence("tervane_node:\n  ros__parameters:\n    v: " + brackets + "\n");
  const TempYaml deep_map("tervane_node:\n  ros__parameters:\n    v: " + maps + "\n");
  const std::vector<std::string> cases[] = {
      {"p", "--ros-args", "--params-file", deep_sequence.path()},
      {"p", "--ros-args", "--params-file", deep_map.path()},
      {"p", "--ros-args", "-p", "v:=" + brackets},
  };
  for (const auto& args : cases) {
    // The last argument of the third case is 100003 characters long, so the trace shows just its
    // beginning.
    SCOPED_TRACE(args.back().substr(0, 40));
    EXPECT_EXIT(refusedInBoundedChild(args), ::testing::ExitedWithCode(0),
                "refused: .*Error: YAML nested deeper than 64 levels at line [0-9]+");
  }
}

// The bound is far beyond what real files nest: namespaces and nested names in dozens of levels.
TEST(Arguments, DeeplyNestedNamesWithinTheBoundAreRead) {
  // Builds 20 namespaces, the node, ros__parameters, 30 name levels and the value: 53 keys one
  // inside the other, below the limit of 64.
  std::string text;
  std::string indent;
  std::string fqn;
  for (int level = 0; level < 20; ++level) {
    text += indent + "ns" + std::to_string(level) + ":\n";
    fqn += "/ns" + std::to_string(level);
    indent += "  ";
  }
  text += indent + "tervane_node:\n";
  indent += "  ";
  text += indent + "ros__parameters:\n";
  std::string name;
  for (int level = 0; level < 30; ++level) {
    indent += "  ";
    text += indent + "n" + std::to_string(level) + ":\n";
    // Joins the levels with dots as the parser does: "n0" after the first round, then "n0.n1", and
    // so on up to n29.
    name += (name.empty() ? "n" : ".n") + std::to_string(level);
  }
  // The second loop indents before it writes, so indent is still that of n29 and two more blanks
  // put value beneath it.
  text += indent + "  value: 7\n";
  TempYaml file(text);
  const auto values =
      overrides({"p", "--ros-args", "--params-file", file.path()}, fqn + "/tervane_node");
  EXPECT_EQ(values.at(name + ".value"), ParameterValue(int64_t{7}));
}

TEST(Arguments, NodeNameAndNamespaceRemaps) {
  auto context = std::make_shared<rclcpp::Context>();
  // The second rule is limited to a node called other, so it must leave the namespace of
  // tervane_node alone.
  const char* argv[] = {
      "prog", "--ros-args", "-r", "__node:=global_name", "-r", "other:__ns:=/not_for_us"};
  context->init(6, argv);

  auto options = rclcpp::NodeOptions().context(context);
  // An empty namespace resolves to the root, which shows up as "/" and not as an empty string.
  auto id = rclcpp::detail::resolve_node_identity("tervane_node", "", options);
  EXPECT_EQ(id.name, "global_name");
  EXPECT_EQ(id.namespace_, "/");
  EXPECT_EQ(id.fully_qualified_name, "/global_name");
  EXPECT_EQ(id.logger_name, "global_name");

  // Node-local arguments come first.
  options.arguments({"--ros-args", "-r", "__ns:=/ns/sub", "-r", "tervane_node:__name:=local"});
  // The local rule names tervane_node, the name passed in, and still matches although a global
  // rule renames that node to global_name.
  id = rclcpp::detail::resolve_node_identity("tervane_node", "", options);
  EXPECT_EQ(id.name, "local");
  EXPECT_EQ(id.fully_qualified_name, "/ns/sub/local");
  // The logger name is the full name without its leading slash and with dots for the other
  // slashes.
  EXPECT_EQ(id.logger_name, "ns.sub.local");

  // With global arguments off and the local ones cleared no rule is left, so the given name stays
  // and the relative namespace only gains a leading slash.
  options.use_global_arguments(false).arguments({});
  id = rclcpp::detail::resolve_node_identity("tervane_node", "relative_ns", options);
  EXPECT_EQ(id.fully_qualified_name, "/relative_ns/tervane_node");

  options.arguments({"--ros-args", "--unknown"});
  // Unknown flags in a node's own arguments are refused when its identity is resolved, as
  // Context::init does for the command line.
  EXPECT_THROW(rclcpp::detail::resolve_node_identity("tervane_node", "", options),
               rclcpp::exceptions::UnknownROSArgsError);
  context->shutdown("test done");
}

}  // namespace
