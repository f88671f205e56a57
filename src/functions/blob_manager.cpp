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

// The same read from the value's text in the exact form, where each value has one spelling.
Status status_of_text(std::string_view tested) {
  if (tested.empty()) return Status::untested;  // no such member
  if (tested == "false" || tested == "\"false\"") return Status::untested;
  if (tested == "true" || tested == "\"true\"") return Status::tested;
  if (tested == "\"skip\"") return Status::skipped;
  return Status::other;
}

std::string string_literal(std::string_view text) {
  std::string out;
  json::append_string_literal(text, out);
  return out;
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

json::Value& TestObjectList::operator[](std::size_t index) {
  std::unique_ptr<json::Value>& value = values_.at(index);
  if (!value) value = std::make_unique<json::Value>(json::parse(text_of(index), source_));
  return *value;
}

std::string_view TestObjectList::text_of(std::size_t index) const {
  return text_.view().substr(places_[index].begin, places_[index].size);
}

std::string_view TestObjectList::member_text(std::size_t index, std::size_t member) const {
  const json::MemberSlice& slice = places_[index].members[member];
  if (!slice.present()) return {};
  return text_.view().substr(places_[index].begin + slice.offset, slice.size);
}

TestStatus TestObjectList::status(std::size_t index) const {
  if (values_[index]) return status_of(*values_[index]);
  return status_of_text(member_text(index, kTestedMember));
}

std::optional<std::string> TestObjectList::norad_id(std::size_t index) const {
  if (const json::Value* obj = values_[index].get()) {
    const json::Value* value = obj->find("NORAD_CAT_ID");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
  }
  const std::string_view literal = member_text(index, kIdMember);
  if (literal.empty() || literal.front() != '"') return std::nullopt;
  return json::parse(literal, source_).as_string();
}

bool TestObjectList::has_id(std::size_t index, const std::string& id, const std::string& id_literal) const {
  if (const json::Value* obj = values_[index].get()) {
    // A test object without a text NORAD_CAT_ID matches no id.
    const json::Value* value = obj->find("NORAD_CAT_ID");
    return value != nullptr && value->is_string() && value->as_string() == id;
  }
  return member_text(index, kIdMember) == id_literal;
}

void TestObjectList::write_indented(const std::function<void(std::string_view)>& write) const {
  if (values_.empty()) {
    write("[]");
    return;
  }
  // Objects that were not handed out are copied from the text, in runs as long as the text
  // between them is what a save writes there anyway.
  static constexpr std::string_view kBetween = ",\n  ";
  std::string buffer = "[";
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  auto flush_run = [&] {
    if (run_end > run_begin) write(text_.view().substr(run_begin, run_end - run_begin));
    run_begin = run_end = 0;
  };
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const json::Value* value = values_[i].get();
    if (value == nullptr) {
      const std::size_t begin = places_[i].begin;
      if (run_end > run_begin && begin >= run_end &&
          text_.view().compare(run_end, begin - run_end, kBetween) == 0) {
        run_end = begin + places_[i].size;
        continue;
      }
      flush_run();
      buffer += i == 0 ? "\n  " : kBetween;
      write(buffer);
      buffer.clear();
      run_begin = begin;
      run_end = begin + places_[i].size;
      continue;
    }
    flush_run();
    buffer += i == 0 ? "\n  " : kBetween;
    json::dump_indented(*value, buffer, 2);
    if (buffer.size() >= kPiece) {
      write(buffer);
      buffer.clear();
    }
  }
  flush_run();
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
    objects_.source_ = blob_path_.string();
    return objects_;
  }
  TestObjectList loaded;
  loaded.source_ = blob_path_.string();
  loaded.text_ = FileText::read(blob_path_);
  if (auto index = json::index_object_array(loaded.text_.view(), {"NORAD_CAT_ID", "tested"})) {
    loaded.places_ = std::move(*index);
    loaded.values_.resize(loaded.places_.size());
  } else {
    // Not in the form a save writes (edited by hand, or no catalogue at all): parsed whole, which
    // also tells what is wrong with it. The text goes first, and the file is read again in
    // pieces, so that it is never held whole beside its values.
    loaded.text_ = FileText();
    FileReader file(blob_path_);
    json::Value root =
        json::parse([&](char* buffer, std::size_t size) { return file.read(buffer, size); }, loaded.source_);
    if (!root.is_array()) {
      throw BlobFormatError(loaded.source_ + ": the catalogue must be a JSON array of test objects, found " +
                            article_type(root));
    }
    json::Array& elements = root.as_array();
    loaded.values_.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!elements[i].is_object()) {
        throw BlobFormatError(loaded.source_ + ": the element at index " + std::to_string(i) +
                              " of the catalogue is " + article_type(elements[i]) + ", not a test object");
      }
      loaded.values_.push_back(std::make_unique<json::Value>(std::move(elements[i])));
    }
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
  const std::string literal = string_literal(current_norad_id);
  bool found = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.has_id(i, current_norad_id, literal)) {
      found = true;  // the current object and its repeats are passed over
      continue;
    }
    if (found && list.status(i) == Status::untested) return &list[i];
  }
  return nullptr;
}

json::Value* BlobManager::get_object(const std::string& norad_id) {
  TestObjectList& list = objects();
  const std::string literal = string_literal(norad_id);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list.has_id(i, norad_id, literal)) return &list[i];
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
    if (!objects_.places_.empty()) objects_.places_.emplace_back();  // not in the text: a value
    objects_.values_.push_back(std::make_unique<json::Value>(std::move(obj)));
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
