// Replacing a file so that a crash at any moment leaves either the old or the new content whole:
// a temporary file in the same directory, flushed and fsynced, renamed over the target, then the
// directory fsynced. The target's permissions are kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tle {

// Creates missing parent directories, then replaces `path` with `content`. Throws
// std::system_error naming the path on failure (the target is then untouched). An existing file
// keeps its permission bits; a new one gets 0666 less the umask. When `path` is a symbolic link,
// the file it points to is replaced and the link stays.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Reads a whole file. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

}  // namespace tle
