// `cmake --install` into a scratch root: the layout operators are told about, the systemd unit that
// names the root, the operator's own files left alone by a second install, and installed programs
// that find their root from where they lie.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::slurp;
using testing::TempDir;
using namespace std::chrono_literals;

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and standard error together
};

// Runs a program in `cwd` with `env_extra` added to the environment and TLE_AUTOMATION_ROOT removed
// (the programs must find their root by themselves).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd,
            const std::vector<std::string>& env_extra, int out_fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::unsetenv("TLE_AUTOMATION_ROOT");
    for (const auto& kv : env_extra) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult run(const std::vector<std::string>& argv, const fs::path& cwd,
                  const std::vector<std::string>& env_extra = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = spawn(argv, cwd, env_extra, fds[1]);
  ::close(fds[1]);
  ProcessResult result;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    result.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  result.status = wait_status(pid);
  return result;
}

ProcessResult install(const fs::path& prefix, const std::vector<std::string>& env_extra = {}) {
  return run({TLE_CMAKE_COMMAND, "--install", TLE_BINARY_DIR, "--prefix", prefix.string()},
             fs::temp_directory_path(), env_extra);
}

// A loopback port nothing listens on a moment later.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The unit's settings: key -> every value given, in order.
std::map<std::string, std::vector<std::string>> unit_settings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

bool executable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}

class InstallLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<TempDir>();
    root_ = fs::canonical(scratch_->path()) / "root";
    install_result_ = install(root_);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override { ASSERT_EQ(install_result_.status, 0) << install_result_.output; }

  static std::unique_ptr<TempDir> scratch_;
  static fs::path root_;
  static ProcessResult install_result_;
};

std::unique_ptr<TempDir> InstallLayoutTest::scratch_;
fs::path InstallLayoutTest::root_;
ProcessResult InstallLayoutTest::install_result_;

TEST_F(InstallLayoutTest, LaysOutProgramsExamplesLogsAndTheUnit) {
  std::set<std::string> programs;
  for (const auto& entry : fs::directory_iterator(root_ / "bin")) {
    EXPECT_TRUE(executable(entry.path())) << entry.path();
    programs.insert(entry.path().filename().string());
  }
  // The simulator is a rehearsal tool: a plain install leaves it out.
  EXPECT_EQ(programs, (std::set<std::string>{"tle-automation", "tle-ctl"}));

  std::set<std::string> config;
  for (const auto& entry : fs::directory_iterator(root_ / "config"))
    config.insert(entry.path().filename().string());
  EXPECT_EQ(config, (std::set<std::string>{".env.example", "all_objects.json.example"}));

  ASSERT_TRUE(fs::is_directory(root_ / "logs"));
  EXPECT_TRUE(fs::is_empty(root_ / "logs"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "share" / "tle-automation" / "tle-automation.service"));
}

TEST_F(InstallLayoutTest, TheSimulatorInstallsOnlyAsTheRehearsalComponent) {
#ifdef TLE_SIM_EXE
  const fs::path rehearsal = scratch_->path() / "rehearsal";
  const ProcessResult r = run({TLE_CMAKE_COMMAND, "--install", TLE_BINARY_DIR, "--prefix", rehearsal.string(),
                               "--component", "rehearsal"},
                              fs::temp_directory_path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> programs;
  for (const auto& entry : fs::directory_iterator(rehearsal / "bin"))
    programs.insert(entry.path().filename().string());
  EXPECT_EQ(programs, (std::set<std::string>{"tle-sim"}));
  EXPECT_TRUE(executable(rehearsal / "bin" / "tle-sim"));
#else
  GTEST_SKIP() << "tle-sim is not built here";
#endif
}

TEST_F(InstallLayoutTest, ExampleFilesHoldThreeRealObjectsAndTheCredentialNames) {
  // Every element line of the example comes from the published element sets in the test data.
  const std::string real = slurp(TLE_REALDATA_DIR "/tle_lines.txt");
  const std::string example = slurp((root_ / "config" / "all_objects.json.example").string());
  std::size_t objects = 0;
  for (auto at = example.find("\"NORAD_CAT_ID\""); at != std::string::npos;
       at = example.find("\"NORAD_CAT_ID\"", at + 1))
    ++objects;
  EXPECT_EQ(objects, 3u);
  std::size_t lines = 0;
  for (const char* field : {"\"TLE_LINE1\": \"", "\"TLE_LINE2\": \""}) {
    for (auto at = example.find(field); at != std::string::npos; at = example.find(field, at + 1)) {
      const std::string line = example.substr(at + std::string(field).size(), 69);
      EXPECT_THAT(real, HasSubstr(line + "\n"));
      ++lines;
    }
  }
  EXPECT_EQ(lines, 6u);

  const std::string env = slurp((root_ / "config" / ".env.example").string());
  EXPECT_THAT(env, HasSubstr("\nSPACETRACK_USER=\n"));
  EXPECT_THAT(env, HasSubstr("\nSPACETRACK_PASS=\n"));
  EXPECT_THAT(env, HasSubstr("\n# SPACETRACK_BASE_URL="));
}

TEST_F(InstallLayoutTest, UnitRunsTheInstalledDaemonAsItsOwnUserAndStopsItWithTheInterrupt) {
  const fs::path unit_path = root_ / "share" / "tle-automation" / "tle-automation.service";
  const auto s = unit_settings(slurp(unit_path.string()));
  const auto one = [&](const std::string& key) {
    const auto it = s.find(key);
    return it == s.end() || it->second.size() != 1 ? std::string("<missing or repeated>")
                                                   : it->second.front();
  };
  // Ready, status and watchdog pings through NOTIFY_SOCKET (the CTest systemd_unit_verify checks the
  // unit as a whole).
  EXPECT_EQ(one("Type"), "notify");
  EXPECT_EQ(one("NotifyAccess"), "main");
  EXPECT_EQ(one("WatchdogSec"), "10min");
  EXPECT_THAT(one("ExecStart"), ::testing::StartsWith(root_.string() + "/bin/tle-automation --redis-host "));
  EXPECT_EQ(one("WorkingDirectory"), root_.string());
  EXPECT_EQ(one("User"), "tle-automation");
  EXPECT_EQ(one("Group"), "tle-automation");
  EXPECT_EQ(one("KillSignal"), "SIGINT");
  EXPECT_EQ(one("TimeoutStopSec"), "30");
  EXPECT_EQ(one("Restart"), "on-failure");
  EXPECT_EQ(one("RestartSec"), "10");
  EXPECT_EQ(one("NoNewPrivileges"), "yes");
  EXPECT_EQ(one("ProtectSystem"), "strict");
  EXPECT_EQ(one("ReadWritePaths"), root_.string() + "/config " + root_.string() + "/logs");
  EXPECT_EQ(one("PrivateTmp"), "yes");
  // The daemon reads config/.env itself; the unit must not hand the credentials to systemd.
  EXPECT_EQ(s.count("EnvironmentFile"), 0u);
  EXPECT_EQ(s.count("Environment"), 0u);

  if (executable("/usr/bin/systemd-analyze")) {
    const ProcessResult verify = run({"/usr/bin/systemd-analyze", "verify", unit_path.string()}, root_);
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
}

TEST_F(InstallLayoutTest, InstalledProgramsFindTheirRoot) {
  TempDir elsewhere;
  // The daemon creates its log file below its root before it tries Redis (which it then retries).
  const int port = closed_port();
  const pid_t daemon = spawn({(root_ / "bin" / "tle-automation").string(), "--redis-host", "127.0.0.1",
                              "--redis-port", std::to_string(port)},
                             elsewhere.path(), {}, -1);
  const fs::path log = root_ / "logs" / "tle_automation.log";
  const bool logged = testing::wait_for(
      [&] { return slurp(log.string()).find("Redis:     127.0.0.1:" + std::to_string(port)) != std::string::npos; },
      15s);
  ::kill(daemon, SIGKILL);
  wait_status(daemon);
  EXPECT_TRUE(logged) << "no banner in " << log;
  EXPECT_THAT(slurp(log.string()), HasSubstr("Redis:     127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(fs::exists(elsewhere / "logs"));

  // The console reads the catalogue below the same root.
  fs::copy_file(root_ / "config" / "all_objects.json.example", root_ / "config" / "all_objects.json",
                fs::copy_options::overwrite_existing);
  const ProcessResult report = run({(root_ / "bin" / "tle-ctl").string(), "report"}, elsewhere.path());
  EXPECT_EQ(report.status, 0) << report.output;
  EXPECT_THAT(report.output,
              HasSubstr("Catalogue: " + (root_ / "config" / "all_objects.json").string() + "\n"));
  EXPECT_THAT(report.output, HasSubstr("3 objects: 0 tested, 0 skipped, 3 untested."));
  fs::remove(root_ / "config" / "all_objects.json");
  fs::remove(log);
}

TEST_F(InstallLayoutTest, AnotherInstallLeavesTheOperatorsFilesAlone) {
  const fs::path env = root_ / "config" / ".env";
  const fs::path blob = root_ / "config" / "all_objects.json";
  testing::write_text(env, "SPACETRACK_USER=ops\nSPACETRACK_PASS=secret\n");
  ::chmod(env.c_str(), 0600);
  testing::write_text(blob, "[]");
  const ProcessResult again = install(root_);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(slurp(env.string()), "SPACETRACK_USER=ops\nSPACETRACK_PASS=secret\n");
  EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(slurp(blob.string()), "[]");
  fs::remove(env);
  fs::remove(blob);
}

TEST(InstallStagingTest, DestdirStagesFilesButTheUnitNamesTheFinalRoot) {
  TempDir stage;
  const ProcessResult staged = install("/opt/tle-automation", {"DESTDIR=" + stage.path().string()});
  ASSERT_EQ(staged.status, 0) << staged.output;
  const fs::path unit = stage / "opt/tle-automation/share/tle-automation/tle-automation.service";
  const std::string text = slurp(unit.string());
  EXPECT_THAT(text, HasSubstr("\nExecStart=/opt/tle-automation/bin/tle-automation "));
  EXPECT_THAT(text, HasSubstr("\nReadWritePaths=/opt/tle-automation/config /opt/tle-automation/logs\n"));
  EXPECT_THAT(text, Not(HasSubstr(stage.path().string())));
  EXPECT_TRUE(executable(stage / "opt/tle-automation/bin/tle-automation"));
}

}  // namespace
}  // namespace tle
