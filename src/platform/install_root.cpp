/*
 * Finds the installation root: TLE_AUTOMATION_ROOT made absolute when it is set, otherwise two
 * levels above the executable's resolved path.
 */
#include "platform/install_root.hpp"

#include <cstdlib>
#include <system_error>

namespace tle {

std::filesystem::path installation_root() {
  if (const char* env = std::getenv("TLE_AUTOMATION_ROOT"); env != nullptr && *env != '\0') {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(env), ec);
    return ec ? std::filesystem::absolute(env) : p;
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the executable's link cannot be read, the current directory becomes the root.
  if (ec) return std::filesystem::current_path();
  auto canonical = std::filesystem::weakly_canonical(exe, ec);
  if (ec) canonical = exe;
  // For example, /opt/tle/bin/tle-automation gives /opt/tle.
  return canonical.parent_path().parent_path();
}

}  // namespace tle
