// The system calls of one atomic save, in their order: the temporary file's content made durable
// (fsync) before it is renamed over the target, then the directory synced so that the rename
// itself is durable. A save that skipped the first fsync passes every test that reads the file back
// (a killed process leaves the page cache intact), but after a power cut the target can be renamed
// into place empty. This binary is linked with fsync and rename wrapped (-Wl,--wrap), so the calls
// the save makes are recorded here, with the paths behind the descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> recording{false};
std::mutex calls_mutex;
std::vector<std::string> calls;  // "fsync <path>", "rename <from> <to>"

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? "fd " + std::to_string(fd) : target.string();
}

void record(std::string call) {
  if (!recording) return;
  const std::lock_guard<std::mutex> lock(calls_mutex);
  calls.push_back(std::move(call));
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);

int __wrap_fsync(int fd) {
  record("fsync " + path_of(fd));
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  return __real_rename(from, to);
}
}

namespace {

std::vector<std::string> calls_of_one_save(const fs::path& target, const std::string& content) {
  {
    const std::lock_guard<std::mutex> lock(calls_mutex);
    calls.clear();
  }
  recording = true;
  tle::write_file_atomically(target, content);
  recording = false;
  const std::lock_guard<std::mutex> lock(calls_mutex);
  return calls;
}

TEST(AtomicSaveSystemCalls, TemporaryFileSyncedThenRenamedThenDirectorySynced) {
  tle::testing::TempDir dir;
  const fs::path target = fs::canonical(dir.path()) / "all_objects.json";
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "a new file");
    const std::vector<std::string> seen = calls_of_one_save(target, existing ? "[2]\n" : "[1]\n");
    std::string all;
    for (const auto& c : seen) all += "  " + c + "\n";
    ASSERT_EQ(seen.size(), 3u) << all;
    // rename <temporary> <target>, with the temporary beside the target.
    const std::string rename_prefix = "rename ";
    ASSERT_EQ(seen[1].rfind(rename_prefix, 0), 0u) << all;
    const std::string temp = seen[1].substr(rename_prefix.size(), seen[1].rfind(' ') - rename_prefix.size());
    EXPECT_EQ(seen[1].substr(seen[1].rfind(' ') + 1), target.string()) << all;
    EXPECT_EQ(fs::path(temp).parent_path(), target.parent_path()) << all;
    EXPECT_EQ(seen[0], "fsync " + temp) << "the content is durable before the rename\n" << all;
    EXPECT_EQ(seen[2], "fsync " + target.parent_path().string()) << "the rename is made durable\n" << all;
    EXPECT_EQ(tle::read_file(target), existing ? "[2]\n" : "[1]\n");
  }
}

}  // namespace
