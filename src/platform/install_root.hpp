// Where the daemon is installed.
//
// The installation root is the parent of the directory that holds the executable, symbolic links
// resolved: `<root>/bin/tle-automation` finds `<root>/config/` and `<root>/logs/`, and a build in
// `<source>/build/` uses the source tree's `config/` and `logs/`. The environment variable
// TLE_AUTOMATION_ROOT, when set and not empty, names the root instead (tests, unusual layouts).
#pragma once

#include <filesystem>

namespace tle {

std::filesystem::path installation_root();

}  // namespace tle
