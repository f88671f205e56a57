// The .env credentials file: NAME=value lines put into the process environment without replacing
// variables already set.
#pragma once

#include <filesystem>

namespace tle {

// Reads the file and sets each variable that the environment does not hold yet. A missing file
// loads nothing. Blank lines and lines starting with "#" are ignored, an "export " prefix is
// accepted, and a value in matching single or double quotes loses them. Returns the number of
// variables set.
int load_dotenv(const std::filesystem::path& path);

// `config/.env` under the installation root, or under the working directory when the first does
// not exist; then loads it.
void load_default_dotenv();

}  // namespace tle
