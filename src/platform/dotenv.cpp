#include "platform/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/install_root.hpp"

namespace tle {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

int load_dotenv(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  int loaded = 0;
  std::string raw;
  bool first_line = true;
  while (std::getline(in, raw)) {
    std::string_view line = raw;
    if (first_line && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // byte-order mark
    first_line = false;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") line = trim(line.substr(7));
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(trim(line.substr(0, equals)));
    std::string_view value = trim(line.substr(equals + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (std::getenv(name.c_str()) != nullptr) continue;  // the environment wins
    if (::setenv(name.c_str(), std::string(value).c_str(), 0) == 0) ++loaded;
  }
  return loaded;
}

void load_default_dotenv() {
  std::error_code ec;
  std::filesystem::path path = installation_root() / "config" / ".env";
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  if (!ec) path = resolved;
  if (!std::filesystem::exists(path, ec)) {
    path = std::filesystem::current_path(ec) / "config" / ".env";
    if (ec) path = std::filesystem::path("config") / ".env";
  }
  load_dotenv(path);
}

}  // namespace tle
