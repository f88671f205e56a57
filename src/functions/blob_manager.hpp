// The catalogue file: the ordered list of candidate test objects and the durable record of results.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json_text.hpp"

namespace tle {

// `config/all_objects.json` under the installation root.
std::filesystem::path DEFAULT_BLOB_PATH();

struct BlobProgress {
  long long total = 0;
  long long tested = 0;
  long long skipped = 0;
  long long remaining = 0;
  bool operator==(const BlobProgress&) const = default;
};

struct BlobNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BlobFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ObjectNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BlobManager {
 public:
  // An absent or empty path means DEFAULT_BLOB_PATH(). Reads nothing.
  explicit BlobManager(const std::optional<std::string>& blob_path = std::nullopt);

  const std::filesystem::path& blob_path() const { return blob_path_; }

  // Reads and parses the whole file and replaces the in-memory list. Throws BlobNotFound
  // ("Blob file not found: {blob_path}"), json::ParseError or BlobFormatError; the list is then
  // left as it was.
  json::Array& load();
  // Writes the whole list atomically (temporary file, fsync, rename, directory fsync), keeping the
  // file's permissions.
  void save();
  // The in-memory list, loaded first when it is empty.
  json::Array& objects();

  // Test objects are handed out as entries of the list itself (changes are saved by the next save).
  json::Value* get_next_untested();
  json::Value* peek_next_after(const std::string& current_norad_id);
  json::Value* get_object(const std::string& norad_id);

  // Merges the fields into the first object with the id (in place / appended), then saves.
  // Throws ObjectNotFound ("Object not found: NORAD {norad_id}").
  void update_object(const std::string& norad_id, const json::Object& fields);
  void mark_skip(const std::string& norad_id);
  void mark_tested(const std::string& norad_id, bool success, long long tx_count, long long rx_count);

  BlobProgress get_progress();

  static std::string build_tle_string(const json::Value& obj);

  // Untested: `tested` absent, false or "false".
  static bool is_untested(const json::Value& obj);

 private:
  std::filesystem::path blob_path_;
  json::Array objects_;
};

}  // namespace tle
