#include "functions/blob_manager.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "functions/logging_setup.hpp"
#include "platform/atomic_file.hpp"
#include "platform/install_root.hpp"

namespace tle {

namespace {

std::shared_ptr<spdlog::logger> blob_log() {
  return logger("tle_auto.blob");
}

using Status = TestStatus;

// An object handed out may have been changed into anything.
Status status_of(const json::Value& obj) {
  if (!obj.is_object()) return Status::other;
  const json::Value* tested = obj.find("tested");
  if (tested == nullptr) return Status::untested;
  if (tested->is_bool()) return tested->as_bool() ? Status::tested : Status::untested;
  if (tested->is_string()) {
    const std::string& text = tested->as_string();
    if (text == "false") return Status::untested;
    if (text == "true") return Status::tested;
    if (text == "skip") return Status::skipped;
  }
  return Status::other;
}

// Pieces of the saved text are handed to the file about this large.
constexpr std::size_t kPiece = 64 * 1024;

std::string article_type(const json::Value& v) {
  const std::string name = v.type_name();
  const bool vowel = name[0] == 'a' || name[0] == 'i' || name[0] == 'o';
  return (vowel ? "an " : "a ") + name;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// TestObjectList

TestStatus TestObjectList::status(std::size_t index) const {
  return status_of(values_.at(index));
}

std::optional<std::string> TestObjectList::norad_id(std::size_t index) const {
  const json::Value& obj = values_.at(index);
  // A test object without a text NORAD_CAT_ID has no id (and matches none).
  const json::Value* value = obj.is_object() ? obj.find("NORAD_CAT_ID") : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

void TestObjectList::write_indented(const std::function<void(std::string_view)>& write) const {
  if (values_.empty()) {
    write("[]");
    return;
  }
  std::string buffer = "[";
  for (std::size_t i = 0; i < values_.size(); ++i) {
    buffer += i == 0 ? "\n  " : ",\n  ";
    json::dump_indented(values_[i], buffer, 2);
    if (buffer.size() >= kPiece) {
      write(buffer);
      buffer.clear();
    }
  }
  buffer += "\n]";
  write(buffer);
}

// ------------------------------------------------------------------------------------------------
// BlobManager

std::filesystem::path DEFAULT_BLOB_PATH() {
  return installation_root() / "config/all_objects.json";
}

BlobManager::BlobManager(const std::optional<std::string>& blob_path)
    : blob_path_(blob_path && !blob_path->empty() ? std::filesystem::path(*blob_path) : DEFAULT_BLOB_PATH()) {
}

TestObjectList& BlobManager::load(IfMissing missing) {
  std::error_code ec;
  if (!std::filesystem::exists(blob_path_, ec)) {
    if (missing == IfMissing::fail) throw BlobNotFound("Blob file not found: " + blob_path_.string());
    objects_ = TestObjectList();
    return objects_;
  }
  // Read in pieces, so that the file's text is never held whole beside its values.
  TestObjectList loaded;
  const std::string source = blob_path_.string();
  FileReader file(blob_path_);
  json::Value root =
      json::parse([&](char* buffer, std::size_t size) { return file.read(buffer, size); }, source);
  if (!root.is_array()) {
    throw BlobFormatError(source + ": the catalogue must be a JSON array of test objects, found " +
                          article_type(root));
  }
  json::Array& elements = root.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].is_object()) {
      throw BlobFormatError(source + ": the element at index " + std::to_string(i) + " of the catalogue is " +
                            article_type(elements[i]) + ", not a test object");
    }
    loaded.values_.push_back(std::move(elements[i]));
  }
  objects_ = std::move(loaded);
  blob_log()->info("Loaded {} objects from {}", objects_.size(), blob_path_.string());
  return objects_;
}

FileLock BlobManager::lock(Clock& clock, std::optional<Seconds> timeout,
                           const std::function<void(Seconds waited)>& while_waiting) const {
  // Without its directory there is no catalogue to protect, and the load that follows fails with
  // its own message ("Blob file not found: ...").
  std::error_code ec;
  const std::filesystem::path dir = blob_path_.parent_path().empty() ? "." : blob_path_.parent_path();
  if (!std::filesystem::is_directory(dir, ec)) return FileLock();
  return FileLock::directory(dir, FileLock::Polling{clock, timeout,
                                                    [this] {
                                                      blob_log()->warn(
                                                          "Catalogue {} is being changed by another writer, "
                                                          "waiting for it",
                                                          blob_path_.string());
                                                    },
                                                    while_waiting});
}

void BlobManager::save() {
  write_file_atomically(blob_path_, [&](const PieceWriter& write) { objects_.write_indented(write); });
  blob_log()->info("Saved {} objects to {}", objects_.size(), blob_path_.string());
}

TestObjectList& BlobManager::objects() {
  if (objects_.empty()) load();
  return objects_;
}

json::Value* BlobManager::get_next_untested() {
  TestObjectList& list = objects();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.status(i) == Status::untested) return &list[i];
  }
  return nullptr;
}

json::Value* BlobManager::peek_next_after(const std::string& current_norad_id) {
  TestObjectList& list = objects();
  bool found = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.norad_id(i) == current_norad_id) {
      found = true;  // the current object and its repeats are passed over
      continue;
    }
    if (found && list.status(i) == Status::untested) return &list[i];
  }
  return nullptr;
}

json::Value* BlobManager::get_object(const std::string& norad_id) {
  TestObjectList& list = objects();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.norad_id(i) == norad_id) return &list[i];
  }
  return nullptr;
}

void BlobManager::update_object(const std::string& norad_id, const json::Object& fields) {
  json::Value* obj = get_object(norad_id);
  if (obj == nullptr) throw ObjectNotFound("Object not found: NORAD " + norad_id);
  for (const auto& [key, value] : fields) obj->set(key, value);
  save();
}

void BlobManager::mark_skip(const std::string& norad_id) {
  update_object(norad_id, json::Object{{"tested", json::Value("skip")}});
  blob_log()->info("NORAD {} marked as skip (claimed)", norad_id);
}

void BlobManager::mark_tested(const std::string& norad_id, bool success, long long tx_count,
                              long long rx_count) {
  update_object(norad_id, json::Object{{"tested", json::Value(true)},
                                       {"success", json::Value(success)},
                                       {"tx_count", json::Value(tx_count)},
                                       {"rx_count", json::Value(rx_count)}});
  blob_log()->info("NORAD {} marked tested (success={}, tx={}, rx={})", norad_id, success ? "True" : "False",
                   tx_count, rx_count);
}

BlobProgress BlobManager::get_progress() {
  TestObjectList& list = objects();
  BlobProgress p;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ++p.total;
    const Status status = list.status(i);
    if (status == Status::tested) {
      ++p.tested;
    } else if (status == Status::skipped) {
      ++p.skipped;
    }
  }
  p.remaining = p.total - p.tested - p.skipped;
  return p;
}

std::set<std::string> BlobManager::norad_ids() {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    if (std::optional<std::string> id = objects_.norad_id(i)) ids.insert(std::move(*id));
  }
  return ids;
}

void BlobManager::append(std::vector<json::Value> objects) {
  for (json::Value& obj : objects) {
    if (!obj.is_object())
      throw BlobFormatError("a test object must be a JSON object, not " + article_type(obj));
  }
  for (json::Value& obj : objects) {
    objects_.values_.push_back(std::move(obj));
  }
}

const std::vector<std::string>& BlobManager::RESULT_FIELDS() {
  static const std::vector<std::string> fields{"tested", "success", "tx_count", "rx_count"};
  return fields;
}

std::vector<std::string> BlobManager::clear_results(const std::string& norad_id) {
  json::Value* obj = get_object(norad_id);
  if (obj == nullptr) throw ObjectNotFound("Object not found: NORAD " + norad_id);
  std::vector<std::string> cleared;
  json::Object& members = obj->as_object();
  for (const std::string& name : RESULT_FIELDS()) {
    const auto it =
        std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it == members.end()) continue;
    cleared.push_back(name + "=" + json::dump_line(it->second));
    members.erase(it);
  }
  return cleared;
}

std::string BlobManager::build_tle_string(const json::Value& obj) {
  auto line = [&](const char* key) -> std::string {
    const json::Value* v = obj.find(key);
    if (v == nullptr) return "";
    if (!v->is_string()) throw json::TypeError(std::string(key) + " is " + article_type(*v) + ", not a text");
    return v->as_string();
  };
  return line("TLE_LINE0") + "\n" + line("TLE_LINE1") + "\n" + line("TLE_LINE2");
}

}  // namespace tle
