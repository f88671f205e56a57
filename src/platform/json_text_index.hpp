// Where the objects of a JSON array lie in its text, when every one of them is written exactly as
// the indented writer writes it.
//
// The catalogue is read far more often than it changes, and a file that the daemon wrote is in the
// exact indented form. Such an object needs no parsing to be carried over: its text is the text a
// save would write. This index finds the objects of a top-level array, checks each one byte for
// byte against the writer's form (layout, escapes, number forms, no repeated keys), and notes where
// the values of a few members lie, so that a caller can answer questions about them without
// building a value. It decodes nothing: the values of the objects, when they are needed, come from
// `parse`, and so does the whole list of a text that is not in the exact form (`parse` also tells
// every fault of such a text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tle::json {

// Up to this many members of each object can be looked up through the index.
inline constexpr std::size_t kIndexedMembers = 2;

// A member's value within its object's text: `offset` from the opening brace, `size` bytes.
// `size` 0 means that the object has no such member (no value is written in 0 bytes).
struct MemberSlice {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool present() const { return size != 0; }
};

struct IndexedObject {
  std::size_t begin = 0;  // offset of the opening brace in the whole text
  std::size_t size = 0;   // up to and including the closing brace
  // The values of the members asked for, in the order of the keys.
  std::array<MemberSlice, kIndexedMembers> members{};
};

// Indexes `text` when it is a JSON array of objects each of which is exactly what `dump_indented`
// writes for it as an element of a top-level array (two spaces of indentation), so that parsing an
// object's text and writing the value back gives the same bytes. The white space between the
// elements and around the brackets may be anything JSON allows: a save writes that part anew.
// Returns nullopt for every other text, valid JSON or not. `keys` are plain ASCII keys without
// characters that need escapes; unused entries are left empty.
std::optional<std::vector<IndexedObject>> index_object_array(
    std::string_view text, const std::array<std::string_view, kIndexedMembers>& keys);

}  // namespace tle::json
