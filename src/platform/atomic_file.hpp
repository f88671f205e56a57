// Replacing a file so that a crash at any moment leaves either the old or the new content whole:
// a temporary file in the same directory, flushed and fsynced, renamed over the target, then the
// directory fsynced. The target's permissions are kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tle {

// Creates missing parent directories, then replaces `path` with `content`. Throws
// std::system_error naming the path on failure (the target is then untouched). An existing file
// keeps its permission bits; a new one gets 0666 less the umask. When `path` is a symbolic link,
// the file it points to is replaced and the link stays.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The same for content produced in pieces: `produce` is called once and hands every piece, in
// order, to the writer it is given. A failure thrown by `produce` also leaves the target untouched.
using PieceWriter = std::function<void(std::string_view)>;
void write_file_atomically(const std::filesystem::path& path,
                           const std::function<void(const PieceWriter&)>& produce);

// As write_file_atomically, for a file that holds secrets: the file is readable and writable by
// its owner only (0600), also when it replaces a file with a wider mode, and it has that mode
// before any byte of the content is written.
void write_private_file_atomically(const std::filesystem::path& path, std::string_view content);

// Reads a whole file. Throws std::system_error naming the path.
std::string read_file(const std::filesystem::path& path);

// A whole file read into memory of its own. (Not a mapping of the file: a file truncated or
// rewritten in place meanwhile would then fault the reader.) The memory is asked to be backed by
// huge pages where the kernel allows it: a text of tens of megabytes is then read with one page
// fault per 2 MiB instead of one per 4 KiB, several times faster. Move-only.
class FileText {
 public:
  FileText() = default;
  // Throws std::system_error naming the path.
  static FileText read(const std::filesystem::path& path);
  ~FileText();
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  void reserve(std::size_t capacity);  // keeps the bytes read so far

  void* map_ = nullptr;  // the whole anonymous mapping
  std::size_t map_size_ = 0;
  char* data_ = nullptr;  // the text, inside the mapping
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A file read piece by piece, for texts too large to hold whole. Throws std::system_error naming
// the path.
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  // Fills up to `size` bytes of `buffer` and returns how many; 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  // The file's size when it was opened, 0 when the kernel does not tell (a pipe, a /proc file).
  std::size_t size_hint() const { return size_hint_; }

 private:
  int fd_;
  std::filesystem::path path_;
  std::size_t size_hint_ = 0;
};

}  // namespace tle
