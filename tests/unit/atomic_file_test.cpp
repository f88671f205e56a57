#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tle::read_file;
using tle::write_file_atomically;
using tle::write_private_file_atomically;
using tle::testing::TempDir;
using tle::testing::write_text;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, NewFileIsCreatedWithItsDirectoriesAndNoLeftovers) {
  TempDir dir;
  UmaskGuard mask(027);
  const fs::path target = dir / "config/sub/all_objects.json";
  std::string content = "[\n  {}\n]";
  content += std::string(1, '\0') + "tail";
  write_file_atomically(target, content);
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(mode_of(target), 0640u);  // 0666 less the umask
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"all_objects.json"});
}

TEST(AtomicFile, ReplacingKeepsTheFilesPermissionBits) {
  for (const mode_t mode : {0600u, 0640u, 0664u, 0444u}) {
    TempDir dir;
    const fs::path target = dir / "all_objects.json";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    write_file_atomically(target, "new content");
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"all_objects.json"});
  }
}

TEST(AtomicFile, PrivateFileIsOwnerOnlyWhateverItReplaces) {
  UmaskGuard mask(0);  // the widest umask must not widen a file of secrets
  for (const mode_t old_mode : {0u, 0644u, 0666u, 0400u}) {
    TempDir dir;
    const fs::path target = dir / "sim.env";
    if (old_mode != 0) {
      write_text(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), old_mode), 0);
    }
    write_private_file_atomically(target, "SPACETRACK_PASS=secret\n");
    EXPECT_EQ(read_file(target), "SPACETRACK_PASS=secret\n");
    EXPECT_EQ(mode_of(target), 0600u) << "replacing a file of mode " << std::oct << old_mode;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sim.env"});
  }
}

TEST(AtomicFile, ReplacingGivesANewInodeSoOpenReadersKeepTheOldContent) {
  TempDir dir;
  const fs::path target = dir / "f.json";
  write_text(target, "old content");
  FILE* reader = std::fopen(target.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  write_file_atomically(target, "new");
  char buf[32] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, reader);
  std::fclose(reader);
  EXPECT_EQ(std::string(buf, n), "old content");
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicFile, SymbolicLinkStaysAndItsFileIsReplaced) {
  TempDir dir;
  const fs::path real = dir / "data/catalogue.json";
  write_text(real, "old");
  const fs::path link = dir / "all_objects.json";
  fs::create_symlink(real, link);
  write_file_atomically(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(names_in(dir / "data"), std::vector<std::string>{"catalogue.json"});
}

TEST(AtomicFile, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A directory in the target's place: the rename is refused after the temporary file is written.
  const fs::path target = dir / "all_objects.json";
  write_text(target / "inside", "x");
  try {
    write_file_atomically(target, "new");
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"all_objects.json"});
  EXPECT_EQ(read_file(target / "inside"), "x");

  // A regular file where a parent directory should be.
  write_text(dir / "plain", "p");
  EXPECT_THROW(write_file_atomically(dir / "plain/sub/f.json", "x"), std::system_error);
  EXPECT_EQ(read_file(dir / "plain"), "p");
}

TEST(AtomicFile, ContentInPiecesIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  const fs::path target = dir / "all_objects.json";
  write_text(target, "old");
  write_file_atomically(target, [](const tle::PieceWriter& write) {
    for (int i = 0; i < 1000; ++i) write(std::to_string(i) + ",");
  });
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(read_file(target), expected);

  // Pieces of many megabytes are handed to the disk in stretches; every byte lands in its place.
  std::string large(9 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  write_file_atomically(target, [&](const tle::PieceWriter& write) {
    write("head,");
    write(large);
    write(",tail");
  });
  EXPECT_TRUE(read_file(target) == "head," + large + ",tail");
  write_file_atomically(target, expected);

  // A producer that fails half-way leaves the old content and no temporary file.
  EXPECT_THROW(write_file_atomically(target,
                                     [](const tle::PieceWriter& write) {
                                       write("partial");
                                       throw std::runtime_error("value cannot be written");
                                     }),
               std::runtime_error);
  EXPECT_EQ(read_file(target), expected);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"all_objects.json"});
}

TEST(AtomicFile, FileReaderReadsInPiecesToTheEnd) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  write_text(dir / "f", content);
  tle::FileReader reader(dir / "f");
  std::string back;
  char buf[4096];
  for (std::size_t n; (n = reader.read(buf, sizeof buf)) > 0;) back.append(buf, n);
  EXPECT_EQ(back, content);
  EXPECT_EQ(reader.read(buf, sizeof buf), 0u);
  EXPECT_THROW(tle::FileReader(dir / "missing"), std::system_error);
}

TEST(AtomicFile, ReadFileReadsLargeFilesWholeAndNamesMissingOnes) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  write_text(dir / "big", big);
  EXPECT_EQ(read_file(dir / "big"), big);
  write_text(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
  try {
    read_file(dir / "missing.json");
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find((dir / "missing.json").string()), std::string::npos) << e.what();
  }
}

TEST(AtomicFile, FileTextHoldsTheWholeFileAtEverySize) {
  TempDir dir;
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Around the page and huge-page sizes, where the buffer is laid out differently.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                 kHuge - 1, kHuge, kHuge + 1, 5 * kHuge + 3}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    write_text(dir / "f", content);
    const tle::FileText text = tle::FileText::read(dir / "f");
    ASSERT_EQ(text.size(), size);
    EXPECT_TRUE(text.view() == content) << size;
  }
  // A file whose size the kernel does not know in advance grows the buffer as it is read.
  const tle::FileText status = tle::FileText::read("/proc/self/status");
  EXPECT_NE(status.view().find("Name:"), std::string_view::npos);
  EXPECT_EQ(status.view().back(), '\n');
  // Moving hands the buffer over.
  write_text(dir / "f", "moved");
  tle::FileText first = tle::FileText::read(dir / "f");
  tle::FileText second = std::move(first);
  EXPECT_EQ(second.view(), "moved");
  EXPECT_EQ(first.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is empty
  EXPECT_THROW(tle::FileText::read(dir / "missing"), std::system_error);
}

}  // namespace

namespace {

TEST(AtomicFile, TemporaryFilesOfAKilledWriterAreRemovedByTheNextSave) {
  TempDir dir;
  const fs::path target = dir / "all_objects.json";
  write_file_atomically(target, "[]");
  // A writer that is gone (a child that has exited) and one that still runs (our parent).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string dead = ".all_objects.json.tmp-" + std::to_string(child) + "-0";
  const std::string alive = ".all_objects.json.tmp-" + std::to_string(::getppid()) + "-3";
  const std::string other = ".other.json.tmp-" + std::to_string(child) + "-0";
  for (const auto& name : {dead, alive, other}) write_text(dir / name, "half a catalogue");

  write_file_atomically(target, "[1]");

  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{alive, other, "all_objects.json"}));
  EXPECT_EQ(read_file(target), "[1]");
}

}  // namespace
