// The command line: accepted lines and their options, refused lines (usage and error on standard
// error, status 2), and the help output (standard output, status 0).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functions/site_defaults.hpp"
#include "platform/build_config.hpp"
#include "startup.hpp"

namespace tle {
namespace {

const std::string kHost = TLE_MCS_HOST;

struct Outcome {
  std::optional<Options> options;
  std::optional<int> status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    o.options = parse_args(args);
  } catch (const ArgsExit& e) {
    o.status = e.status;
  }
  o.err = ::testing::internal::GetCapturedStderr();
  o.out = ::testing::internal::GetCapturedStdout();
  return o;
}

struct Accepted {
  std::vector<std::string> args;
  std::string redis_host = kHost;
  int redis_port = 6379;
  std::optional<std::string> redis_password = std::nullopt;
  std::string mcs_url = "https://" + kHost;
  std::optional<std::string> blob = std::nullopt;
  std::optional<std::string> log_dir = std::nullopt;
  std::optional<std::string> notify_command = std::nullopt;
};

TEST(CommandLine, AcceptedLinesGiveTheirOptions) {
  std::vector<Accepted> cases;
  cases.push_back({{}});
  {
    Accepted c{{"--redis-host", "10.0.0.5", "--redis-port", "6380", "--redis-password", "s3cret", "--mcs-url",
                "https://mcs.local:8443", "--blob", "objs.json", "--log-dir", "/var/log/tle"}};
    c.redis_host = "10.0.0.5";
    c.redis_port = 6380;
    c.redis_password = "s3cret";
    c.mcs_url = "https://mcs.local:8443";
    c.blob = "objs.json";
    c.log_dir = "/var/log/tle";
    cases.push_back(c);
  }
  {  // values attached with "=", which may themselves hold "=" or start with "-"
    Accepted c{{"--redis-host=h1", "--redis-password=a=b", "--blob=-weird", "--redis-port=007"}};
    c.redis_host = "h1";
    c.redis_password = "a=b";
    c.blob = "-weird";
    c.redis_port = 7;
    cases.push_back(c);
  }
  {  // unique prefixes, with a separate or attached value
    Accepted c{
        {"--redis-h", "h2", "--redis-po=1234", "--redis-pa", "pw", "--m", "u", "--b", "b", "--l", "l"}};
    c.redis_host = "h2";
    c.redis_port = 1234;
    c.redis_password = "pw";
    c.mcs_url = "u";
    c.blob = "b";
    c.log_dir = "l";
    cases.push_back(c);
  }
  {  // the last value wins
    Accepted c{{"--redis-port", "1", "--redis-port", "2", "--blob", "a", "--blob=b"}};
    c.redis_port = 2;
    c.blob = "b";
    cases.push_back(c);
  }
  {  // an empty --blob or --log-dir is absent; an empty password stays an (empty) password
    Accepted c{{"--blob", "", "--log-dir=", "--redis-password="}};
    c.redis_password = "";
    cases.push_back(c);
  }
  {  // a later empty value undoes an earlier path
    Accepted c{{"--log-dir", "x", "--log-dir="}};
    cases.push_back(c);
  }
  {  // negative numbers and texts with a blank are values, not options; the port range is not checked
    Accepted c{{"--redis-port", "-5", "--redis-password", "-with blank", "--redis-host", "-"}};
    c.redis_port = -5;
    c.redis_password = "-with blank";
    c.redis_host = "-";
    cases.push_back(c);
  }
  {
    Accepted c{{"--redis-port", "+70000", "--mcs-url", "-1.5"}};
    c.redis_port = 70000;
    c.mcs_url = "-1.5";
    cases.push_back(c);
  }

  {  // the hook's path: read like the others (not in the help); an empty one is kept for the start-up to
     // refuse
    Accepted c{{"--notify-command", "/opt/hook", "--blob", "b"}};
    c.notify_command = "/opt/hook";
    c.blob = "b";
    cases.push_back(c);
    Accepted later{{"--notify-command=/a", "--notify", "/b"}};
    later.notify_command = "/b";
    cases.push_back(later);
    Accepted empty{{"--notify-command="}};
    empty.notify_command = "";
    cases.push_back(empty);
  }

  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    const Outcome o = run(c.args);
    ASSERT_TRUE(o.options.has_value()) << o.err;
    EXPECT_EQ(o.options->redis_host, c.redis_host);
    EXPECT_EQ(o.options->redis_port, c.redis_port);
    EXPECT_EQ(o.options->redis_password, c.redis_password);
    EXPECT_EQ(o.options->mcs_url, c.mcs_url);
    EXPECT_EQ(o.options->blob, c.blob);
    EXPECT_EQ(o.options->log_dir, c.log_dir);
    EXPECT_EQ(o.options->notify_command, c.notify_command);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string error;
};

TEST(CommandLine, RefusedLinesEndWithStatusTwo) {
  const std::vector<Refused> cases = {
      {{"x"}, "unrecognized arguments: x"},
      {{"--blob", "a", "x", "y"}, "unrecognized arguments: x y"},
      {{"--nope"}, "unrecognized arguments: --nope"},
      {{"--nope=1", "pos"}, "unrecognized arguments: --nope=1 pos"},
      {{"-redis-host", "h"}, "unrecognized arguments: -redis-host h"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"--", "--blob", "b"}, "unrecognized arguments: --blob b"},
      {{"--redis-port", "abc"}, "argument --redis-port: invalid int value: 'abc'"},
      {{"--redis-port="}, "argument --redis-port: invalid int value: ''"},
      {{"--redis-port", "1.5"}, "argument --redis-port: invalid int value: '1.5'"},
      {{"--redis-port", " 80"}, "argument --redis-port: invalid int value: ' 80'"},
      {{"--redis-port", "99999999999"}, "argument --redis-port: invalid int value: '99999999999'"},
      {{"--redis-port", "-"}, "argument --redis-port: invalid int value: '-'"},
      {{"--blob"}, "argument --blob: expected one argument"},
      {{"--notify-command"}, "argument --notify-command: expected one argument"},
      {{"--blob", "--log-dir", "x"}, "argument --blob: expected one argument"},
      {{"--redis-host", "-h"}, "argument --redis-host: expected one argument"},
      {{"--log-dir", "--redis-p"}, "argument --log-dir: expected one argument"},
      {{"--redis-password", "-secret"}, "argument --redis-password: expected one argument"},
      {{"--redis-p", "1"}, "ambiguous option: --redis-p could match --redis-port, --redis-password"},
      {{"--redis=x"}, "ambiguous option: --redis could match --redis-host, --redis-port, --redis-password"},
      {{"--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
      {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      // Errors are taken in order: a bad value before the help option wins.
      {{"--redis-port", "abc", "--help"}, "argument --redis-port: invalid int value: 'abc'"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    const Outcome o = run(c.args);
    ASSERT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("usage: tle-automation [-h] [--redis-host REDIS_HOST]")) << o.err;
    EXPECT_TRUE(o.err.ends_with("\ntle-automation: error: " + c.error + "\n")) << o.err;
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  // clang-format off
  const std::string expected =
      "usage: tle-automation [-h] [--redis-host REDIS_HOST] [--redis-port REDIS_PORT]\n"
      "                      [--redis-password REDIS_PASSWORD] [--mcs-url MCS_URL]\n"
      "                      [--blob BLOB] [--log-dir LOG_DIR]\n"
      "\n"
      "TLE Automation Daemon\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --redis-host REDIS_HOST\n"
      "                        Redis host (default: " + kHost + ")\n"
      "  --redis-port REDIS_PORT\n"
      "                        Redis port (default: 6379)\n"
      "  --redis-password REDIS_PASSWORD\n"
      "                        Redis password (default: None)\n"
      "  --mcs-url MCS_URL     MCS API base URL (default: https://" + kHost + ")\n"
      "  --blob BLOB           Path to all_objects.json (default: config/all_objects.json)\n"
      "  --log-dir LOG_DIR     Log file directory (default: vorlix/logs/)\n";
  // clang-format on
  EXPECT_EQ(help_text(), expected);

  const std::vector<std::vector<std::string>> lines = {
      {"-h"}, {"--help"}, {"--he"}, {"--h"}, {"--redis-port", "1", "-h"}, {"positional", "-h"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args.front());
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(o.err, "");
  }
}

TEST(CommandLine, UsageNamesTheProgramGiven) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(parse_args({"--help"}, "tle"), ArgsExit);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("usage: tle [-h] [--redis-host REDIS_HOST]")) << out;
}

}  // namespace
}  // namespace tle

namespace tle {
namespace {

// The Redis password of the daemon, tle-ctl and tle-sim: the command line's when given, else the
// environment's, and an empty text on either side counts as none.
TEST(CommandLine, RedisPasswordFallsBackToTheEnvironment) {
  struct Case {
    std::optional<std::string> given;
    const char* env;  // nullptr: REDIS_PASSWORD unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"from-line", "from-env", "from-line"}, {std::nullopt, "from-env", "from-env"},
      {"", "from-env", "from-env"},           {std::nullopt, "", std::nullopt},
      {std::nullopt, nullptr, std::nullopt},  {"", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.env != nullptr) {
      ::setenv("REDIS_PASSWORD", c.env, 1);
    } else {
      ::unsetenv("REDIS_PASSWORD");
    }
    EXPECT_EQ(redis_password_or_environment(c.given), c.expected)
        << "given " << c.given.value_or("(none)") << ", env " << (c.env != nullptr ? c.env : "(unset)");
  }
  ::unsetenv("REDIS_PASSWORD");
}

}  // namespace
}  // namespace tle
