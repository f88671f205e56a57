// A process saving a large catalogue is killed with SIGKILL at random moments, many times over;
// the catalogue must always be one of the versions written, whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "functions/blob_manager.hpp"
#include "platform/atomic_file.hpp"
#include "platform/json_text.hpp"
#include "support/helpers.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

pid_t start_saver(const fs::path& catalogue, int objects) {
  const std::string exe = TLE_BLOB_SAVER_EXE;
  const std::string path = catalogue.string();
  const std::string count = std::to_string(objects);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(path.c_str()),
                          const_cast<char*>(count.c_str()), nullptr};
    ::execv(exe.c_str(), args);
    ::_exit(127);
  }
  return pid;
}

int temp_files_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

void remove_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) fs::remove(e.path());
  }
}

TEST(BlobKill, CatalogueIsAlwaysAWholeVersionAfterSigkill) {
  constexpr int kObjects = 20000;  // about 8 MB of text: a save takes long enough to be cut short
  constexpr int kRounds = 40;
  const auto budget = std::chrono::seconds(30);

  tle::testing::TempDir dir;
  const fs::path catalogue = dir / "all_objects.json";
  // The kills' moments are drawn from a fixed seed (TLE_TEST_SEED draws others); where they land
  // still depends on the machine's timing.
  const unsigned seed = tle::testing::test_seed(1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  std::uniform_int_distribution<int> delay_us_in_write(0, 15000);
  RecordProperty("seed", static_cast<int>(seed));

  std::string versions[2];
  int killed_mid_save = 0;
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < budget; ++rounds) {
    fs::remove(dir / "ready");
    const pid_t pid = start_saver(catalogue, kObjects);
    ASSERT_GT(pid, 0);
    const bool ready =
        tle::testing::wait_for([&] { return fs::exists(dir / "ready"); }, std::chrono::seconds(20));
    if (!ready) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the saver did not get ready (seed " << seed << ")";
    }
    if (rounds == 0) {
      versions[0] = tle::read_file(dir / "version0.json");
      versions[1] = tle::read_file(dir / "version1.json");
      ASSERT_NE(versions[0], versions[1]);
      ASSERT_GT(versions[0].size(), 4'000'000u);
    }
    if (rounds % 2 == 1) {
      // Every other kill is aimed into the write of the temporary file: once one appears, a few
      // random milliseconds later.
      tle::testing::wait_for([&] { return temp_files_in(dir.path()) > 0; }, std::chrono::seconds(5),
                             std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us_in_write(rng)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the saver ended on its own, status " << status << " (seed " << seed << ")";

    if (temp_files_in(dir.path()) > 0) ++killed_mid_save;
    const std::string text = tle::read_file(catalogue);
    ASSERT_TRUE(text == versions[0] || text == versions[1])
        << "round " << rounds << ": the catalogue is neither version (" << text.size() << " bytes, seed "
        << seed << ")";
    tle::BlobManager blob(catalogue.string());
    ASSERT_EQ(blob.load().size(), static_cast<std::size_t>(kObjects));
    remove_temp_files(dir.path());
  }
  RecordProperty("rounds", rounds);
  RecordProperty("killed_mid_save", killed_mid_save);
  std::printf("%d kills, %d of them while a temporary file was being written (seed %u)\n", rounds,
              killed_mid_save, seed);
  EXPECT_GE(rounds, 10);
  // Most kills land inside a save; if none did, the test did not exercise what it is for.
  EXPECT_GT(killed_mid_save, 0);
}

}  // namespace
