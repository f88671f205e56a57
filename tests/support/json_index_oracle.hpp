// The object index checked against the parser and the writer, for any text: used by the unit tests
// and by the fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "platform/json_text.hpp"
#include "platform/json_text_index.hpp"

namespace tle::testing {

// The keys the catalogue asks the index for.
inline constexpr std::array<std::string_view, json::kIndexedMembers> kCatalogueKeys = {"NORAD_CAT_ID",
                                                                                       "tested"};

// Returns "" when the index agrees with the parser on `text`, else what disagrees:
// - an indexed text parses as an array of as many objects, each of whose text is exactly what the
//   writer writes for it, and each noted member slice is the written form of that member's value;
// - a text that the writer would write as it stands (an array of objects) is indexed.
inline std::string index_disagreement(std::string_view text) {
  const auto index = json::index_object_array(text, kCatalogueKeys);
  json::Value parsed;
  bool parses = true;
  try {
    parsed = json::parse(text);
  } catch (const json::ParseError&) {
    parses = false;
  }
  if (index) {
    if (!parses) return "indexed, but the parser refuses the text";
    if (!parsed.is_array() || parsed.as_array().size() != index->size()) return "indexed a different list";
    for (std::size_t i = 0; i < index->size(); ++i) {
      const json::IndexedObject& place = (*index)[i];
      const json::Value& obj = parsed.as_array()[i];
      if (!obj.is_object()) return "indexed an element that is not an object";
      std::string written;
      json::dump_indented(obj, written, 2);
      if (text.substr(place.begin, place.size) != written) {
        return "object " + std::to_string(i) + " indexed as exact but written as\n" + written;
      }
      for (std::size_t k = 0; k < json::kIndexedMembers; ++k) {
        const json::Value* member = obj.find(kCatalogueKeys[k]);
        const json::MemberSlice slice = place.members[k];
        if ((member != nullptr) != slice.present())
          return "member presence differs in object " + std::to_string(i);
        if (member == nullptr) continue;
        std::string member_text;
        json::dump_indented(*member, member_text, 4);
        if (text.substr(place.begin + slice.offset, slice.size) != member_text) {
          return "member slice differs in object " + std::to_string(i);
        }
      }
    }
    return "";
  }
  if (parses && parsed.is_array()) {
    bool all_objects = true;
    for (const auto& e : parsed.as_array()) all_objects = all_objects && e.is_object();
    if (all_objects && json::dump_indented(parsed) == text) return "the writer's own text was not indexed";
  }
  return "";
}

}  // namespace tle::testing
