// UTF-8 decoding, in one place for every module that meets bytes which may not be UTF-8 (reply
// bodies, catalogue texts, log values).
//
// Recovery rule: an ill-formed sequence is taken as its "maximal subpart", the longest start of it
// that could still have become a well-formed sequence, and at least one byte. (This is the
// practice the Unicode standard recommends and Python's decoder follows: "\xE2\x82A" is one bad
// unit "\xE2\x82" then "A"; "\xED\xA0\x80", an encoded surrogate, is three bad units.) Each caller
// decides what a bad unit becomes: one U+FFFD (`to_valid_utf8`, the JSON writer) or its bytes
// shown one by one (the log's text rendering).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tle::utf8 {

struct Decoded {
  std::uint32_t code_point;  // U+FFFD when !valid
  std::size_t length;        // bytes taken, at least 1
  bool valid;
};

// Decodes the character that starts at s[i]; i must be less than s.size(). Well-formed means the
// shortest form, no surrogate code points, nothing beyond U+10FFFF.
Decoded decode(std::string_view s, std::size_t i);

// `bytes` as valid UTF-8: well-formed characters are kept as they are, each bad unit becomes one
// U+FFFD.
std::string to_valid(std::string_view bytes);

// The first `count` characters (code points) of valid UTF-8 text; the whole text when it is shorter.
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace tle::utf8
