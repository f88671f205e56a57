// The notification hook as a runner of real processes (scripts in a temporary directory), the
// sliced sleeps that feed the service manager's watchdog, and the driver's events as the hook and
// the service manager receive them over a whole campaign.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_mcs_service.hpp"
#include "fakes/fake_spacetrack_service.hpp"
#include "functions/campaign_journal.hpp"
#include "functions/notify_hook.hpp"
#include "functions/state_machine_verdict.hpp"
#include "platform/service_notifier.hpp"
#include "platform/sliced_clock.hpp"
#include "platform/timestamps.hpp"
#include "support/campaign_scenario.hpp"
#include "support/driver_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/published_elements.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeMcsService;
using testing::FakeReply;
using testing::FakeSpaceTrackObject;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::obj;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for;
using namespace testing::published;

std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body,
                                   mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), mode);
  return path;
}

bool process_gone(pid_t pid) {
  // Killed and reaped, or killed and waiting for an init that does not reap (a container's).
  const std::string stat = slurp_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// ---------------------------------------------------------------------------------------------
// The path given on the command line

TEST(NotifyCommandCheck, OnlyAnAbsolutePathOfAnExecutableFileIsTaken) {
  TempDir dir;
  const auto good = write_script(dir / "hook", "exit 0\n");
  const auto plain = write_script(dir / "not-executable", "exit 0\n", 0644);
  std::filesystem::create_directory(dir / "a-directory");
  EXPECT_NO_THROW(check_notify_command(good));

  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const std::vector<Case> refused = {
      {"", "empty path"},
      {"hook", "not an absolute path"},
      {dir / "missing", "No such file or directory"},
      {dir / "a-directory", "not a regular file"},
  };
  for (const auto& c : refused) {
    try {
      check_notify_command(c.path);
      ADD_FAILURE() << c.path << " was taken";
    } catch (const NotifyCommandError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.path;
      EXPECT_THAT(e.what(), HasSubstr("--notify-command " + c.path.string())) << c.path;
    }
  }
  // No execute bit at all: refused for root too.
  try {
    check_notify_command(plain);
    ADD_FAILURE() << "a file without an execute bit was taken";
  } catch (const NotifyCommandError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not executable"));
  }
}

// ---------------------------------------------------------------------------------------------
// Runs

// The event arrives whole on standard input, the program runs without arguments, without the
// daemon's secrets in its environment and without the daemon's descriptors.
TEST(NotifyHook, ScriptReceivesTheEventAloneWithACleanEnvironment) {
  TempDir dir;
  const auto hook = write_script(
      dir / "hook", "cat > \"" + (dir / "event.tmp").string() +
                        "\"\n"
                        "env > \"" +
                        (dir / "env").string() +
                        "\"\n"
                        "echo \"$#\" > \"" +
                        (dir / "argc").string() +
                        "\"\n"
                        "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > \"" +
                        (dir / "fd57").string() +
                        "\"\n"
                        "mv \"" +
                        (dir / "event.tmp").string() + "\" \"" + (dir / "event").string() + "\"\n");
  ScopedEnv env;
  env.set("SPACETRACK_PASS", "st-secret");
  env.set("REDIS_PASSWORD", "redis-secret");
  env.set("NOTIFY_SOCKET", "/run/none");
  env.set("LC_TIME", "C.UTF-8");
  // A descriptor the daemon holds without close-on-exec (a lock file, a socket).
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(held, 57), 0);

  NotifyHook runner(NotifyHookOptions{hook});
  const json::Value event =
      obj({{"event", "candidate_answered"}, {"norad_id", "61894"}, {"text", "ü \"q\""}});
  ASSERT_TRUE(runner.send(event));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "event"); }, 10s));
  runner.drain();
  ::close(57);
  ::close(held);

  EXPECT_EQ(slurp_file(dir / "event"), json::dump_line(event) + "\n");
  EXPECT_EQ(json::parse(slurp_file(dir / "event")).find("norad_id")->as_string(), "61894");
  EXPECT_EQ(slurp_file(dir / "argc"), "0\n");
  EXPECT_EQ(slurp_file(dir / "fd57"), "closed\n");
  const std::string seen = slurp_file(dir / "env");
  EXPECT_THAT(seen, HasSubstr("PATH="));
  EXPECT_THAT(seen, HasSubstr("LC_TIME=C.UTF-8"));
  for (const char* secret : {"st-secret", "redis-secret", "NOTIFY_SOCKET", "SPACETRACK"}) {
    EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret))) << secret;
  }
  EXPECT_EQ(runner.running(), 0u);
}

// A hook that hangs is killed at its time-out together with what it started; the caller never
// waits for it, and the kill is a warning.
TEST(NotifyHook, HangingHookIsKilledWithWhatItStartedAndTheCallerGoesOn) {
  TempDir dir;
  const auto hook =
      write_script(dir / "hook", "sleep 30 &\necho $! > \"" + (dir / "child").string() + "\"\necho $$ > \"" +
                                     (dir / "self").string() + "\"\nwait\n");
  LogCapture log("tle_auto.notify");
  NotifyHook runner(NotifyHookOptions{hook, 300ms, 4});
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.send(obj({{"event", "daemon_failed"}})));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "send() must not wait for the hook";
  EXPECT_EQ(runner.running(), 1u);
  ASSERT_TRUE(wait_for(
      [&] { return std::filesystem::exists(dir / "self") && !slurp_file(dir / "child").empty(); }, 10s));
  const pid_t self = std::stoi(slurp_file(dir / "self"));
  const pid_t child = std::stoi(slurp_file(dir / "child"));

  const auto next = runner.next_deadline();
  ASSERT_TRUE(next.has_value());
  EXPECT_LE(next->count(), 0.3);
  ASSERT_TRUE(wait_for(
      [&] {
        runner.tend();
        return runner.running() == 0;
      },
      10s));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(process_gone(self));
  EXPECT_TRUE(wait_for([&] { return process_gone(child); }, 5s)) << "the hook's own child outlived it";
  const auto warnings = log.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("did not finish event daemon_failed within 300 ms: killed"));
}

// Runs beyond the bound are dropped with a warning; a hook that fails or cannot start is a
// warning too, and the runner goes on.
TEST(NotifyHook, FailuresAndEventsBeyondTheBoundAreWarnings) {
  TempDir dir;
  LogCapture log("tle_auto.notify");
  {
    const auto hanging = write_script(dir / "hang", "exec sleep 30\n");
    NotifyHook runner(NotifyHookOptions{hanging, 500ms, 2});
    EXPECT_TRUE(runner.send(obj({{"event", "one"}})));
    EXPECT_TRUE(runner.send(obj({{"event", "two"}})));
    EXPECT_FALSE(runner.send(obj({{"event", "three"}})));
    EXPECT_EQ(runner.running(), 2u);
    runner.drain();  // both killed at their time-out
    EXPECT_EQ(runner.running(), 0u);
    EXPECT_TRUE(runner.send(obj({{"event", "four"}}))) << "room again once the runs are gone";
  }
  const auto failing = write_script(dir / "fail", "cat >/dev/null\nexit 3\n");
  NotifyHook runner(NotifyHookOptions{failing, 5s, 4});
  EXPECT_TRUE(runner.send(obj({{"event", "verdict_changed"}})));
  runner.drain();
  std::filesystem::remove(failing);
  EXPECT_FALSE(runner.send(obj({{"event", "verdict_changed"}})));

  const auto warnings = log.texts(spdlog::level::warn);
  const auto has = [&](const std::string& part) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("2 runs still going, event three dropped"));
  EXPECT_TRUE(has("did not finish event one within 500 ms: killed"));
  EXPECT_TRUE(has("failed on event verdict_changed: exit status 3"));
  EXPECT_TRUE(has("could not be started for event verdict_changed"));
}

// ---------------------------------------------------------------------------------------------
// The service manager's watchdog during sleeps

class RecordingNotifier final : public ServiceNotifier {
 public:
  explicit RecordingNotifier(std::optional<Seconds> interval = std::nullopt) : interval_(interval) {}
  void notify(std::string_view message) override { messages.emplace_back(message); }
  std::optional<Seconds> watchdog_interval() const override { return interval_; }
  std::size_t count(std::string_view message) const {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }
  std::vector<std::string> messages;

 private:
  std::optional<Seconds> interval_;
};

// A sleep of hours is slept in slices no longer than the ping interval, with a ping before each; the
// whole sleep keeps its length. Without a watchdog (or a hook) the sleep is one sleep, as before.
TEST(SlicedSleep, SleepOfHoursKeepsPingingAtTheWatchdogInterval) {
  struct Case {
    std::optional<Seconds> interval;
    double sleep_s;
    std::size_t slices;
  };
  for (const Case& c :
       {Case{Seconds(60), 3 * 3600.0, 180}, Case{Seconds(45), 100.0, 3}, Case{std::nullopt, 3 * 3600.0, 1}}) {
    FakeClock inner;
    RecordingNotifier notifier(c.interval);
    ServiceChore chore(&notifier, nullptr);
    SlicedClock clock(inner, [&] { return chore(); });
    const TimePoint start = inner.now();
    clock.sleep(Seconds(c.sleep_s));
    EXPECT_EQ(inner.sleeps().size(), c.slices);
    EXPECT_NEAR(Seconds(inner.now() - start).count(), c.sleep_s, 1e-6);
    for (double s : inner.sleeps()) EXPECT_LE(s, c.interval.value_or(Seconds(1e9)).count() + 1e-9);
    EXPECT_EQ(notifier.count("WATCHDOG=1"), c.interval ? c.slices : 0u);
  }
}

// The interval the manager gives: half its time-out, for this process only.
TEST(SystemdNotifier, OnlyWithNotifySocketAndTheWatchdogOfThisProcess) {
  ScopedEnv env;
  env.unset("NOTIFY_SOCKET");
  env.set("WATCHDOG_USEC", "4000000");
  EXPECT_EQ(SystemdNotifier::from_environment(), nullptr);
  env.set("NOTIFY_SOCKET", "");
  EXPECT_EQ(SystemdNotifier::from_environment(), nullptr);
  env.set("NOTIFY_SOCKET", "/run/test-none");
  env.set("WATCHDOG_PID", std::to_string(::getpid()));
  auto notifier = SystemdNotifier::from_environment();
  ASSERT_NE(notifier, nullptr);
  ASSERT_TRUE(notifier->watchdog_interval().has_value());
  EXPECT_DOUBLE_EQ(notifier->watchdog_interval()->count(), 2.0);
  env.set("WATCHDOG_PID", std::to_string(::getpid() + 1));  // armed for another process
  EXPECT_FALSE(SystemdNotifier::from_environment()->watchdog_interval().has_value());
  env.unset("WATCHDOG_USEC");
  EXPECT_FALSE(SystemdNotifier::from_environment()->watchdog_interval().has_value());
  EXPECT_EQ(ServiceNotifier::sanitized("a\nb\rc"), "a b c");
}

// ---------------------------------------------------------------------------------------------
// The driver's events over a campaign

class DriverEventsTest : public testing::CampaignDriverTest {
 protected:
  void SetUp() override {
    CampaignDriverTest::SetUp();
    add_candidates({{"61896", kC1, kC2}, {"61894", kA1, kA2}});
    hook_ = write_script(dir_ / "hook", "cat >> \"" + (dir_ / "events.jsonl").string() + "\"\n");
  }

  std::vector<json::Value> received() {
    std::vector<json::Value> out;
    std::istringstream in(slurp_file(dir_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::filesystem::path hook_;
};

// Each answering pass is one "candidate_answered" with the pass and the totals; the verdict's
// changes are told in order, from none to what the console's verdict says at the end; a silent
// candidate's passes tell nothing.
TEST_F(DriverEventsTest, HookHearsEachAnswerAndEachChangeOfTheVerdict) {
  RecordingNotifier notifier;
  NotifyHook hook(NotifyHookOptions{hook_});
  DaemonEvents events(*redis_, *blob_, clock_, &notifier, &hook);
  events.take_verdict_baseline();
  driver_->set_events(events);
  for (int turn = 0; turn < 300 && state() != "completed"; ++turn) {
    const std::string s = state();
    events.turn_started(s);  // as the loop does before each dispatch
    peer()._tick(s);
    hook.drain();  // the runs append in the order they were sent
  }
  ASSERT_EQ(state(), "completed");
  hook.drain();

  const CampaignJournal journal = read_campaign_journal(dir_ / "campaign_journal.jsonl");
  std::vector<json::Value> answered_passes;
  for (const auto& line : journal.lines) {
    if (line.find("kind")->as_string() == "pass" && line.find("rx")->to_int64().value_or(0) > 0)
      answered_passes.push_back(line);
  }
  ASSERT_EQ(answered_passes.size(), 2u) << "61894 answers in both of its passes, 61896 in none";

  std::vector<json::Value> answers, verdicts;
  for (const auto& e : received()) {
    const std::string kind = e.find("event")->as_string();
    (kind == "candidate_answered" ? answers : verdicts).push_back(e);
    EXPECT_TRUE(kind == "candidate_answered" || kind == "verdict_changed") << kind;
  }
  ASSERT_EQ(answers.size(), answered_passes.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const json::Value& a = answers[i];
    const json::Value& p = *a.find("pass");
    EXPECT_EQ(a.find("norad_id")->as_string(), "61894");
    EXPECT_EQ(p.find("id")->as_string(), answered_passes[i].find("pass_id")->as_string());
    EXPECT_EQ(p.find("rx")->to_int64(), answered_passes[i].find("rx")->to_int64());
    EXPECT_EQ(p.find("tx")->to_int64(), answered_passes[i].find("tx")->to_int64());
    EXPECT_EQ(p.find("ground_station_id")->as_string(), "GS-SVALBARD");
    EXPECT_EQ(a.find("totals")->find("passes_done")->to_int64(), static_cast<long long>(i + 1));
    EXPECT_EQ(a.find("totals")->find("passes_target")->to_int64(), 2);
  }
  EXPECT_EQ(answers[1].find("totals")->find("rx")->to_int64(),
            catalogue_object("61894").find("rx_count")->to_int64());

  ASSERT_FALSE(verdicts.empty());
  EXPECT_TRUE(verdicts.front().find("old")->is_null());
  for (std::size_t i = 1; i < verdicts.size(); ++i) {
    EXPECT_EQ(json::dump_line(*verdicts[i].find("old")), json::dump_line(*verdicts[i - 1].find("new")));
  }
  blob_->load();
  const std::optional<Verdict> final_verdict = campaign_verdict_if_answered(*redis_, *blob_);
  ASSERT_TRUE(final_verdict.has_value());
  EXPECT_EQ(verdicts.back().find("new")->as_string(), final_verdict->verdict);
  EXPECT_EQ(verdicts.back().find("verdict")->find("verdict")->as_string(), final_verdict->verdict);

  // The status line follows the states with the candidate under test.
  EXPECT_NE(std::find(notifier.messages.begin(), notifier.messages.end(), "STATUS=wait_passes: NORAD 61894"),
            notifier.messages.end());
  EXPECT_NE(std::find(notifier.messages.begin(), notifier.messages.end(), "STATUS=in_pass: NORAD 61896"),
            notifier.messages.end());
  EXPECT_EQ(notifier.count("WATCHDOG=1"), 0u) << "no watchdog armed";

  // A daemon started again on the same campaign does not announce the verdict it finds.
  std::filesystem::remove(dir_ / "events.jsonl");
  NotifyHook again_hook(NotifyHookOptions{hook_});
  DaemonEvents again(*redis_, *blob_, clock_, nullptr, &again_hook);
  again.take_verdict_baseline();
  again.result_recorded("61894", true);
  again_hook.drain();
  EXPECT_TRUE(received().empty());
}

// A counting turn that runs again (it failed after the event) tells its answer once; a pass without
// a reply tells nothing, and no verdict is told while none exists.
TEST_F(DriverEventsTest, RetriedCountingTurnTellsItsAnswerOnce) {
  NotifyHook hook(NotifyHookOptions{hook_});
  DaemonEvents events(*redis_, *blob_, clock_, nullptr, &hook);
  JournalPass pass;
  pass.norad_id = "61894";
  pass.pass_id = "7";
  pass.aos = "2024-11-17T12:00:00Z";
  pass.test = "2024-11-17T11:00:00+00:00";
  pass.tx = 12;
  pass.rx = 0;
  const Record current{{"tx_count", "12"}, {"rx_count", "0"}, {"passes_done", "1"}, {"passes_target", "3"}};
  events.pass_counted(pass, current);
  hook.drain();
  EXPECT_TRUE(received().empty());
  pass.pass_id = "8";
  pass.rx = 4;
  for (int attempt = 0; attempt < 3; ++attempt) {
    events.pass_counted(pass, current);
    hook.drain();
  }
  const auto told = received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].find("event")->as_string(), "candidate_answered");
  EXPECT_EQ(told[0].find("pass")->find("id")->as_string(), "8");
  EXPECT_EQ(told[0].find("totals")->find("passes_target")->to_int64(), 3);
}

// Status and watchdog at each turn: the state, with the candidate when one is under test; the status
// is sent when it changes, the ping at every turn.
TEST_F(DriverEventsTest, EachTurnPingsAndTheStatusFollowsTheState) {
  RecordingNotifier notifier(Seconds(30));
  DaemonEvents events(*redis_, *blob_, clock_, &notifier, nullptr);
  server().cli({"HSET", "tle_auto:current", "norad_id", "70013"});
  events.turn_started("wait_passes");
  events.turn_started("wait_passes");
  server().cli({"DEL", "tle_auto:current"});
  events.turn_started("pick_next");
  events.turn_started("idle");
  EXPECT_THAT(notifier.messages,
              ::testing::ElementsAre("WATCHDOG=1", "STATUS=wait_passes: NORAD 70013", "WATCHDOG=1",
                                     "WATCHDOG=1", "STATUS=pick_next", "WATCHDOG=1", "STATUS=idle"));
}

}  // namespace
}  // namespace tle
