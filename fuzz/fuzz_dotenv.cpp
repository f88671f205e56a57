// The .env reader on any file: it never fails, never replaces a variable that was already set, and
// reports exactly the variables it added. What it added is removed again after each input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "platform/dotenv.hpp"

extern char** environ;

using tle::fuzz::require;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> vars;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string_view entry(*p);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    vars.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return vars;
}

// The file each input is written to; removed when the run ends.
class ScratchFile {
 public:
  ScratchFile()
      : path_(std::filesystem::temp_directory_path() /
              ("fuzz_dotenv_" + std::to_string(::getpid()) + ".env")) {
    // Variables the seeds try to overwrite: they must keep these values.
    ::setenv("SPACETRACK_USER", "set-before", 1);
    ::setenv("FUZZ_KEPT", "", 1);
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::filesystem::path& path = scratch.path();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool written = std::fwrite(data, 1, size, f) == size;
    require(std::fclose(f) == 0 && written, "the scratch file is written", path.string());
  } else {
    require(false, "the scratch file is created", path.string());
  }

  const auto before = environment();
  const int loaded = tle::load_dotenv(path);
  const auto after = environment();

  int added = 0;
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    if (old == before.end()) {
      ++added;
      require(value.find('\n') == std::string::npos, "a loaded value is one line", value);
      ::unsetenv(name.c_str());
      continue;
    }
    require(old->second == value, "a variable already set keeps its value", name, value);
  }
  require(after.size() >= before.size(), "no variable disappears");
  require(loaded == added, "the count is the number of variables added",
          std::to_string(loaded) + " reported, " + std::to_string(added) + " added");
  require(environment() == before, "the environment is restored after the input");
  return 0;
}
