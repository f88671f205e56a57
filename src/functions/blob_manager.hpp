// The catalogue file: the ordered list of candidate test objects and the durable record of results.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/json_text.hpp"
#include "platform/json_text_index.hpp"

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

// The in-memory list of test objects.
//
// A catalogue that the daemon wrote (or any file whose objects are all in its layout) is held as the
// file's text with an index of its objects: an object is parsed only when it is handed out, and a
// save copies the text of every object that was not. (60,000 objects, 25 MB, thus load, change and
// save durably in about a tenth of a second, in little more memory than the file's size.) An object
// that has been handed out lives on as a value, which callers may change in place until the next
// load. A file in any other form is parsed whole, and the next save writes it in the layout.
class TestObjectList {
 public:
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  // The test object at `index` (parsed from the text on first use); it stays valid until the
  // next load.
  json::Value& operator[](std::size_t index);

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = json::Value;
    using difference_type = std::ptrdiff_t;
    using pointer = json::Value*;
    using reference = json::Value&;
    iterator() = default;
    iterator(TestObjectList* list, std::size_t index) : list_(list), index_(index) {}
    json::Value& operator*() const { return (*list_)[index_]; }
    json::Value* operator->() const { return &(*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    TestObjectList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, values_.size()); }

  // The object's status by the catalogue's rule (TestStatus), read without handing the object out
  // where the list is indexed. The one place that rule is applied: callers ask here.
  TestStatus status(std::size_t index) const;
  // The object's NORAD_CAT_ID when it is a text, read without handing the object out where the
  // list is indexed.
  std::optional<std::string> norad_id(std::size_t index) const;

 private:
  friend class BlobManager;

  // The members that the catalogue looks at without handing the object out.
  static constexpr std::size_t kIdMember = 0;
  static constexpr std::size_t kTestedMember = 1;

  // `id_literal` is the id written as a JSON string.
  bool has_id(std::size_t index, const std::string& id, const std::string& id_literal) const;
  std::string_view text_of(std::size_t index) const;
  // The member's value as written in the text; empty when the object has no such member.
  std::string_view member_text(std::size_t index, std::size_t member) const;
  // The list in the indented form, handed over in pieces.
  void write_indented(const std::function<void(std::string_view)>& write) const;

  std::string source_;                       // the file's path, for messages
  FileText text_;                            // the file's text, when it was indexed rather than parsed
  std::vector<json::IndexedObject> places_;  // where each object lies in `text_`, if indexed
  // Each object once handed out, or every object when the file was parsed whole.
  std::vector<std::unique_ptr<json::Value>> values_;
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
