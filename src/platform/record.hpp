// A record: the plain string-keyed map passed between the daemon's modules. Values are texts, kept
// in insertion order; integers are turned into decimal text here, at the edge, so callers can write
// `{"passes_done", 2}`.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tle {

struct FieldValue {
  FieldValue(std::string v) : text(std::move(v)) {}
  FieldValue(std::string_view v) : text(v) {}
  FieldValue(const char* v) : text(v) {}
  FieldValue(int v) : text(std::to_string(v)) {}
  FieldValue(long v) : text(std::to_string(v)) {}
  FieldValue(long long v) : text(std::to_string(v)) {}
  std::string text;
};

class Record {
 public:
  using Field = std::pair<std::string, std::string>;

  Record() = default;
  Record(std::initializer_list<std::pair<std::string, FieldValue>> fields) {
    for (const auto& [k, v] : fields) set(k, v.text);
  }

  // Replaces the field's value where it stands, or appends the field.
  void set(std::string_view key, FieldValue value) {
    for (auto& f : fields_) {
      if (f.first == key) {
        f.second = std::move(value.text);
        return;
      }
    }
    fields_.emplace_back(std::string(key), std::move(value.text));
  }
  const std::string* find(std::string_view key) const {
    for (const auto& f : fields_)
      if (f.first == key) return &f.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The field's text, or `fallback` when the field is absent.
  std::string get_or(std::string_view key, std::string_view fallback = "") const {
    const std::string* v = find(key);
    return v ? *v : std::string(fallback);
  }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool operator==(const Record&) const = default;

 private:
  std::vector<Field> fields_;
};

}  // namespace tle
