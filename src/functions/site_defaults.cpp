#include "functions/site_defaults.hpp"

#include <cstdlib>

#include "platform/build_config.hpp"
#include "platform/install_root.hpp"

namespace tle {

const char* mcs_host() {
  return TLE_MCS_HOST;
}

std::string default_mcs_url() {
  return std::string("https://") + mcs_host();
}

std::optional<std::string> redis_password_or_environment(const std::optional<std::string>& given) {
  if (given && !given->empty()) return given;
  const char* env = std::getenv("REDIS_PASSWORD");
  if (env != nullptr && *env != '\0') return std::string(env);
  return std::nullopt;
}

std::filesystem::path spacetrack_request_ledger_path() {
  return installation_root() / "config" / ".spacetrack_requests";
}

}  // namespace tle
