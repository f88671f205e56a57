#include "functions/blob_manager.hpp"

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

// A test object without a text NORAD_CAT_ID matches no id.
bool has_norad_id(const json::Value& obj, const std::string& norad_id) {
  const json::Value* id = obj.find("NORAD_CAT_ID");
  return id != nullptr && id->is_string() && id->as_string() == norad_id;
}

bool is_text(const json::Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

std::string article_type(const json::Value& v) {
  const std::string name = v.type_name();
  const bool vowel = name[0] == 'a' || name[0] == 'i' || name[0] == 'o';
  return (vowel ? "an " : "a ") + name;
}

}  // namespace

std::filesystem::path DEFAULT_BLOB_PATH() {
  return installation_root() / "config/all_objects.json";
}

BlobManager::BlobManager(const std::optional<std::string>& blob_path)
    : blob_path_(blob_path && !blob_path->empty() ? std::filesystem::path(*blob_path) : DEFAULT_BLOB_PATH()) {
}

json::Array& BlobManager::load() {
  std::error_code ec;
  if (!std::filesystem::exists(blob_path_, ec)) {
    throw BlobNotFound("Blob file not found: " + blob_path_.string());
  }
  json::Array loaded;
  {
    // Read in pieces: a large catalogue is never held as text beside its values.
    FileReader file(blob_path_);
    json::Value root = json::parse([&](char* buffer, std::size_t size) { return file.read(buffer, size); },
                                   blob_path_.string());
    if (!root.is_array()) {
      throw BlobFormatError(blob_path_.string() +
                            ": the catalogue must be a JSON array of test objects, found " +
                            article_type(root));
    }
    loaded = std::move(root.as_array());
  }
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (!loaded[i].is_object()) {
      throw BlobFormatError(blob_path_.string() + ": the element at index " + std::to_string(i) +
                            " of the catalogue is " + article_type(loaded[i]) + ", not a test object");
    }
  }
  objects_ = std::move(loaded);
  blob_log()->info("Loaded {} objects from {}", objects_.size(), blob_path_.string());
  return objects_;
}

void BlobManager::save() {
  // Written in pieces straight into the temporary file.
  write_file_atomically(blob_path_, [&](const PieceWriter& write) { json::dump_indented(objects_, write); });
  blob_log()->info("Saved {} objects to {}", objects_.size(), blob_path_.string());
}

json::Array& BlobManager::objects() {
  if (objects_.empty()) load();
  return objects_;
}

bool BlobManager::is_untested(const json::Value& obj) {
  if (!obj.is_object()) return false;
  const json::Value* tested = obj.find("tested");
  if (tested == nullptr) return true;
  if (tested->is_bool()) return !tested->as_bool();
  return is_text(tested, "false");
}

json::Value* BlobManager::get_next_untested() {
  for (auto& obj : objects()) {
    if (is_untested(obj)) return &obj;
  }
  return nullptr;
}

json::Value* BlobManager::peek_next_after(const std::string& current_norad_id) {
  bool found = false;
  for (auto& obj : objects()) {
    if (has_norad_id(obj, current_norad_id)) {
      found = true;  // the current object and its repeats are passed over
      continue;
    }
    if (found && is_untested(obj)) return &obj;
  }
  return nullptr;
}

json::Value* BlobManager::get_object(const std::string& norad_id) {
  for (auto& obj : objects()) {
    if (has_norad_id(obj, norad_id)) return &obj;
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
  BlobProgress p;
  for (const auto& obj : objects()) {
    ++p.total;
    const json::Value* tested = obj.find("tested");
    if (tested == nullptr) continue;
    if ((tested->is_bool() && tested->as_bool()) || is_text(tested, "true")) {
      ++p.tested;
    } else if (is_text(tested, "skip")) {
      ++p.skipped;
    }
  }
  p.remaining = p.total - p.tested - p.skipped;
  return p;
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
