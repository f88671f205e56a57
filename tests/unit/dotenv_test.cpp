// The .env loader: NAME=value lines into the environment, variables already set win, and the file
// under the installation root preferred to the one under the working directory.
#include "platform/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.hpp"

namespace tle {
namespace {

using testing::TempDir;
using testing::write_text;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Unsets the given variables now and again at the end.
class CleanEnv {
 public:
  explicit CleanEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  ~CleanEnv() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Changes the working directory and the installation root for one test.
class ScopedPlace {
 public:
  ScopedPlace(const std::filesystem::path& root, const std::filesystem::path& cwd)
      : old_cwd_(std::filesystem::current_path()) {
    if (const char* old = std::getenv("TLE_AUTOMATION_ROOT")) old_root_ = old;
    ::setenv("TLE_AUTOMATION_ROOT", root.c_str(), 1);
    std::filesystem::current_path(cwd);
  }
  ~ScopedPlace() {
    std::filesystem::current_path(old_cwd_);
    old_root_ ? ::setenv("TLE_AUTOMATION_ROOT", old_root_->c_str(), 1) : ::unsetenv("TLE_AUTOMATION_ROOT");
  }

 private:
  std::filesystem::path old_cwd_;
  std::optional<std::string> old_root_;
};

TEST(DotenvTest, ReadsNameValueLinesAndLeavesEverythingElse) {
  CleanEnv clean({"TLE_DE_A", "TLE_DE_B", "TLE_DE_C", "TLE_DE_D", "TLE_DE_E", "TLE_DE_F", "TLE_DE_G",
                  "TLE_DE_H", "TLE_DE_I", "TLE_DE_J", "TLE_DE_K"});
  TempDir dir;
  write_text(dir / ".env",
             "\xEF\xBB\xBFTLE_DE_A=plain\n"
             "# TLE_DE_K=commented out\n"
             "\n"
             "   \n"
             "TLE_DE_B = spaced value  \n"
             "export TLE_DE_C=exported\n"
             "TLE_DE_D=\"double # quoted\"\n"
             "TLE_DE_E='single'\n"
             "TLE_DE_F=\"mismatched'\n"
             "TLE_DE_G=a=b=c\n"
             "TLE_DE_H=\n"
             "a line without equals sign\n"
             "=no name\n"
             "TLE_DE_I=p@ss#word!\n"
             "TLE_DE_J=caf\xC3\xA9\r\n");
  EXPECT_EQ(load_dotenv(dir / ".env"), 10);
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"TLE_DE_A", "plain"},      {"TLE_DE_B", "spaced value"},
      {"TLE_DE_C", "exported"},   {"TLE_DE_D", "double # quoted"},
      {"TLE_DE_E", "single"},     {"TLE_DE_F", "\"mismatched'"},
      {"TLE_DE_G", "a=b=c"},      {"TLE_DE_H", ""},
      {"TLE_DE_I", "p@ss#word!"}, {"TLE_DE_J", "caf\xC3\xA9"},
      {"TLE_DE_K", std::nullopt},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env(name), value) << name;
}

TEST(DotenvTest, VariablesAlreadySetKeepTheirValueEvenWhenEmpty) {
  CleanEnv clean({"TLE_DE_SET", "TLE_DE_EMPTY", "TLE_DE_NEW"});
  ::setenv("TLE_DE_SET", "from environment", 1);
  ::setenv("TLE_DE_EMPTY", "", 1);
  TempDir dir;
  write_text(dir / ".env", "TLE_DE_SET=from file\nTLE_DE_EMPTY=from file\nTLE_DE_NEW=from file\n");
  EXPECT_EQ(load_dotenv(dir / ".env"), 1);
  EXPECT_EQ(env("TLE_DE_SET"), "from environment");
  EXPECT_EQ(env("TLE_DE_EMPTY"), "");
  EXPECT_EQ(env("TLE_DE_NEW"), "from file");
  // A second load changes nothing.
  EXPECT_EQ(load_dotenv(dir / ".env"), 0);
}

TEST(DotenvTest, MissingFileLoadsNothing) {
  TempDir dir;
  EXPECT_EQ(load_dotenv(dir / "absent" / ".env"), 0);
  EXPECT_EQ(load_dotenv(dir.path()), 0);  // a directory is no file either
}

// Which default file is read: config/.env under the installation root (also as a symbolic link)
// before config/.env under the working directory, only one of them, and none at all is no error.
TEST(DotenvTest, DefaultFileIsTheRootsThenTheWorkingDirectorys) {
  enum class RootFile { none, file, symlink };
  struct Case {
    const char* why;
    RootFile root_file;
    bool cwd_file;
    std::optional<std::string> where;
  };
  const Case cases[] = {
      {"both files: the root's wins", RootFile::file, true, "root"},
      {"only the working directory's", RootFile::none, true, "cwd"},
      {"the root's is a symbolic link", RootFile::symlink, true, "linked"},
      {"no file anywhere", RootFile::none, false, std::nullopt},
  };
  for (const Case& c : cases) {
    CleanEnv clean({"TLE_DE_WHERE", "TLE_DE_CWD_ONLY"});
    TempDir root;
    TempDir cwd;
    TempDir secrets;
    if (c.root_file == RootFile::file) write_text(root / "config/.env", "TLE_DE_WHERE=root\n");
    if (c.root_file == RootFile::symlink) {
      write_text(secrets / "spacetrack.env", "TLE_DE_WHERE=linked\n");
      std::filesystem::create_directories(root / "config");
      std::filesystem::create_symlink(secrets / "spacetrack.env", root / "config/.env");
    }
    if (c.cwd_file) write_text(cwd / "config/.env", "TLE_DE_WHERE=cwd\nTLE_DE_CWD_ONLY=yes\n");
    {
      ScopedPlace place(root.path(), cwd.path());
      EXPECT_NO_THROW(load_default_dotenv()) << c.why;
    }
    EXPECT_EQ(env("TLE_DE_WHERE"), c.where) << c.why;
    // Only one file is read: the working directory's extra variable comes only from that file.
    EXPECT_EQ(env("TLE_DE_CWD_ONLY"), c.where == "cwd" ? std::optional<std::string>("yes") : std::nullopt)
        << c.why;
  }
}

}  // namespace
}  // namespace tle
