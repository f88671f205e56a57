// The catalogue file: the ordered list of candidate test objects and the durable record of results.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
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

// A test object's `tested` as the catalogue reads it: absent, false and "false" are untested; true
// and "true" tested; "skip" skipped; anything else is none of these (counted as remaining, never
// picked).
enum class TestStatus { untested, tested, skipped, other };

struct BlobNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct BlobFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ObjectNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The in-memory list of test objects: the file parsed whole. The objects are handed out as
// themselves; a caller may change one in place, and it stays valid (also when objects are appended)
// until the next load.
class TestObjectList {
 public:
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  json::Value& operator[](std::size_t index) { return values_.at(index); }

  using iterator = std::deque<json::Value>::iterator;
  iterator begin() { return values_.begin(); }
  iterator end() { return values_.end(); }

  // The object's status by the catalogue's rule (TestStatus). The one place that rule is applied:
  // callers ask here.
  TestStatus status(std::size_t index) const;
  // The object's NORAD_CAT_ID when it is a text.
  std::optional<std::string> norad_id(std::size_t index) const;

 private:
  friend class BlobManager;

  // The list in the indented form, handed over in pieces.
  void write_indented(const std::function<void(std::string_view)>& write) const;

  std::deque<json::Value> values_;  // a deque: appending moves no object handed out
};

class BlobManager {
 public:
  // An absent or empty path means DEFAULT_BLOB_PATH(). Reads nothing.
  explicit BlobManager(const std::optional<std::string>& blob_path = std::nullopt);

  const std::filesystem::path& blob_path() const { return blob_path_; }

  // What load() does when no file exists at blob_path().
  enum class IfMissing {
    fail,   // throws BlobNotFound: the daemon's catalogue must exist
    empty,  // the list becomes empty (a catalogue the console is about to create), nothing logged
  };

  // Reads the whole file and replaces the in-memory list. Throws BlobNotFound ("Blob file not
  // found: {blob_path}"), json::ParseError or BlobFormatError (the file is not a JSON array of
  // objects); the list is then left as it was.
  TestObjectList& load(IfMissing missing = IfMissing::fail);
  // Writes the whole list atomically (temporary file, fsync, rename, directory fsync), keeping the
  // file's permissions.
  void save();
  // The in-memory list, loaded first when it is empty.
  TestObjectList& objects();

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

  // The NORAD_CAT_ID texts of the in-memory list's test objects.
  std::set<std::string> norad_ids();
  // Appends test objects (JSON objects) at the end of the in-memory list, in the given order: the
  // console's merge of a launch. Saved by the next save.
  void append(std::vector<json::Value> objects);
  // The fields that hold a test's result, in the order mark_tested writes them: clearing them makes
  // the object untested again.
  static const std::vector<std::string>& RESULT_FIELDS();
  // Removes the result fields from the first test object with the id, and returns what it held as
  // "field=value" texts in RESULT_FIELDS order (empty: nothing to clear). Saved by the next save.
  // Throws ObjectNotFound ("Object not found: NORAD {norad_id}").
  std::vector<std::string> clear_results(const std::string& norad_id);

  // The writers' lock of the catalogue (the directory that holds it), taken around
  // load-modify-save by the daemon and by tle-ctl. `timeout` absent waits for ever; a wait is
  // logged once at WARNING. When the directory does not exist, nothing is locked. Throws
  // LockTimeout, std::system_error, Interrupted. `while_waiting` as for FileLock::Polling.
  FileLock lock(Clock& clock, std::optional<Seconds> timeout = std::nullopt,
                const std::function<void(Seconds waited)>& while_waiting = {}) const;

  static std::string build_tle_string(const json::Value& obj);

 private:
  std::filesystem::path blob_path_;
  TestObjectList objects_;
};

}  // namespace tle
