#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tle {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless the save went through.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes the descriptor, reporting a failed close (on some file systems the last write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void commit() { committed_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool committed_ = false;
};

void write_all(int fd, std::string_view content, const fs::path& temp) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write " + temp.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

TempFile create_temp_beside(const fs::path& target, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    fs::path temp = target;
    temp.replace_filename("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++));
    // `mode` before the umask; an existing target's mode is applied by the caller.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(fd, temp);
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    throw_errno(errno, "cannot create " + temp.string());
  }
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "cannot open directory " + dir.string());
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno(err, "cannot sync directory " + dir.string());
}

// Removes temporary files that an earlier process, killed in the middle of a save, left beside
// the target. Only files whose writer is gone are touched; failures are ignored (best effort).
void remove_stale_temps(const fs::path& dir, const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 10'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == -1 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

// The replacement itself. Without `forced_mode`, an existing file's mode is kept and a new one
// gets 0666 less the umask; with it, the file ends with exactly that mode either way.
void replace_file(const fs::path& path, const std::function<void(const PieceWriter&)>& produce,
                  std::optional<mode_t> forced_mode) {
  // A symbolic link stays in place: the file it points to is the one replaced.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    target = fs::weakly_canonical(path, ec);
    if (ec) throw std::system_error(ec, "cannot resolve " + path.string());
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create directory " + dir.string());

  struct stat old {};
  const bool had_file = ::stat(target.c_str(), &old) == 0;

  TempFile temp = create_temp_beside(target, forced_mode.value_or(0666));
  // A forced mode is set before anything is written (the umask may have narrowed it further).
  const std::optional<mode_t> mode = forced_mode ? forced_mode
                                     : had_file  ? std::optional<mode_t>(old.st_mode & 07777)
                                                 : std::nullopt;
  if (mode && ::fchmod(temp.fd(), *mode) != 0) {
    throw_errno(errno, "cannot set the mode of " + temp.path().string());
  }
  // The disk starts writing each stretch of the file as soon as it is handed over, so that most of
  // it is already written when the fsync below waits for the whole file.
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  off_t written = 0;
  produce([&](std::string_view piece) {
    while (!piece.empty()) {
      const std::string_view stretch = piece.substr(0, kStretch);
      write_all(temp.fd(), stretch, temp.path());
      ::sync_file_range(temp.fd(), written, static_cast<off_t>(stretch.size()), SYNC_FILE_RANGE_WRITE);
      written += static_cast<off_t>(stretch.size());
      piece.remove_prefix(stretch.size());
    }
  });
  if (::fsync(temp.fd()) != 0) throw_errno(errno, "cannot sync " + temp.path().string());
  if (temp.close() != 0) throw_errno(errno, "cannot close " + temp.path().string());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    throw_errno(errno, "cannot replace " + target.string());
  }
  temp.commit();
  // The new content is in place now; a failure here means only that the rename may not yet be
  // on disk, and it is still reported.
  sync_directory(dir);
  remove_stale_temps(dir, target);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content) {
  write_file_atomically(path, [&](const PieceWriter& write) { write(content); });
}

void write_file_atomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce) {
  replace_file(path, produce, std::nullopt);
}

void write_private_file_atomically(const fs::path& path, std::string_view content) {
  replace_file(
      path, [&](const PieceWriter& write) { write(content); }, mode_t{0600});
}

std::string read_file(const fs::path& path) {
  FileReader file(path);
  std::string content;
  content.reserve(file.size_hint());
  char chunk[65536];
  for (;;) {
    // Read straight into the string while the reserved room lasts, then through the chunk.
    const std::size_t room = content.capacity() - content.size();
    std::size_t n;
    if (room > 0) {
      const std::size_t old_size = content.size();
      content.resize(old_size + room);
      n = file.read(content.data() + old_size, room);
      content.resize(old_size + n);
    } else {
      n = file.read(chunk, sizeof chunk);
      content.append(chunk, n);
    }
    if (n == 0) return content;
  }
}

FileText FileText::read(const fs::path& path) {
  FileReader file(path);
  FileText text;
  // One byte more than the size, so that reaching the end needs no second buffer.
  text.reserve(file.size_hint() + 1);
  for (;;) {
    if (text.size_ == text.capacity_) text.reserve(text.capacity_ * 2);  // the file grew meanwhile
    const std::size_t n = file.read(text.data_ + text.size_, text.capacity_ - text.size_);
    if (n == 0) return text;
    text.size_ += n;
  }
}

void FileText::reserve(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const bool huge = capacity >= kHugePage;
  const std::size_t page = huge ? kHugePage : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t rounded = (capacity + page - 1) / page * page;
  // Room to place the text on a huge-page boundary, where the kernel can back it with huge pages.
  const std::size_t map_size = rounded + (huge ? kHugePage : 0);
  void* map = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto* data = static_cast<char*>(map);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(map);
    data += (kHugePage - address % kHugePage) % kHugePage;
    ::madvise(data, rounded, MADV_HUGEPAGE);  // advice only: without huge pages it is just slower
  }
  if (size_ > 0) std::memcpy(data, data_, size_);
  const std::size_t size = size_;
  release();
  map_ = map;
  map_size_ = map_size;
  data_ = data;
  size_ = size;
  capacity_ = rounded;
}

void FileText::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

FileText::~FileText() {
  release();
}

FileText::FileText(FileText&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileReader::FileReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path_(path) {
  if (fd_ < 0) throw_errno(errno, "cannot read " + path.string());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw_errno(err, "cannot read " + path.string());
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) size_hint_ = static_cast<std::size_t>(st.st_size);
}

FileReader::~FileReader() {
  ::close(fd_);
}

std::size_t FileReader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno(errno, "cannot read " + path_.string());
  }
}

}  // namespace tle
