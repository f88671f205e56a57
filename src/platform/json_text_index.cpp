#include "platform/json_text_index.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/json_text.hpp"

namespace tle::json {

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool is_hex_lower(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The bytes that end a plain run in a string literal: those outside printable ASCII, '"' and '\\'.
// Returns a word with the top bit set in each such byte of the eight (read in memory order), by bit
// tricks on the whole word: a byte below 0x20 borrows, a byte above 0x7e carries into or has its
// top bit, and '"' or '\\' become zero under XOR. A borrow or carry can only mark bytes after a
// marked one, so the lowest mark is always exact.
std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t above_tilde = ((w + kOnes) | w) & kHighs;
  return below_space | above_tilde | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// The position of the first byte from `pos` on that ends a plain run, or the text's size.
std::size_t plain_run_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, those below 0x20 and those from 0x80 on are all less
  // than 0x20; 0x7f, '"' and '\\' are matched one by one.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (text.size() - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(marks); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (text.size() - pos >= 8) {
      if (const std::uint64_t marks = special_bytes(load8(text.data() + pos)); marks != 0) {
        return pos + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
      pos += 8;
    }
  }
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
    ++pos;
  }
  return pos;
}

// Checks that a value is written exactly as the indented writer writes it. Every check is a
// comparison with the one text the writer can produce for the value; anything else (a different
// layout, an escape the writer would not use, a number in another form, a repeated key) makes the
// value inexact, and so does anything that is not JSON at all.
class ExactForm {
 public:
  ExactForm(std::string_view text, const std::array<std::string_view, kIndexedMembers>& keys)
      : text_(text), keys_(keys) {}

  // Checks the object at `pos` as an element of the top-level array. On success `pos` is just
  // past its closing brace and `members` holds the slices of the keys asked for.
  bool element(std::size_t& pos, std::array<MemberSlice, kIndexedMembers>& members) {
    members = {};
    element_begin_ = pos;
    element_members_ = &members;
    pos_ = pos;
    if (!at('{') || !object(2, 1)) return false;
    // Member slices count in 32 bits; an object of 4 GiB or more is left to the parser.
    if (pos_ - element_begin_ > std::numeric_limits<std::uint32_t>::max()) return false;
    pos = pos_;
    return true;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Steps over `c` when it comes next.
  bool consume(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }

  template <std::size_t N>
  bool expect(const char (&literal)[N]) {
    constexpr std::size_t size = N - 1;  // without the terminating zero
    if (text_.size() - pos_ < size || std::memcmp(text_.data() + pos_, literal, size) != 0) return false;
    pos_ += size;
    return true;
  }

  // A line break and `indent` spaces. (A space more fails at the token that must follow.)
  bool line(std::size_t indent) {
    constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;
    if (!at('\n')) return false;
    ++pos_;
    if (text_.size() - pos_ < indent + 1) return false;  // the line must also hold something
    const char* p = text_.data() + pos_;
    std::size_t left = indent;
    for (; left >= 8; left -= 8, p += 8) {
      if (load8(p) != kEightSpaces) return false;
    }
    if (left >= 4) {
      std::uint32_t four;
      std::memcpy(&four, p, sizeof four);
      if (four != static_cast<std::uint32_t>(kEightSpaces)) return false;
      left -= 4;
      p += 4;
    }
    for (; left > 0; --left, ++p) {
      if (*p != ' ') return false;
    }
    pos_ = static_cast<std::size_t>(p - text_.data());
    return true;
  }

  bool value(std::size_t indent, std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(indent, depth + 1);
      case '[':
        return array(indent, depth + 1);
      case '"':
        return string();
      case 't':
        return expect("true");
      case 'f':
        return expect("false");
      case 'n':
        return expect("null");
      default:
        return number();
    }
  }

  // `pos_` at the opening brace; `indent` is the indentation of the line that holds it.
  // `depth` counts the containers from the element (1) inward; with the top-level array the reader
  // takes at most kMaxDepth.
  bool object(std::size_t indent, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++pos_;
    if (consume('}')) return true;
    if (keys_by_depth_.size() <= depth) keys_by_depth_.resize(depth + 1);
    std::vector<Key>& keys = keys_by_depth_[depth];
    keys.clear();
    std::unordered_set<std::string_view> many_keys;
    // One bit for each fingerprint seen so far, by a hash of it: a key whose bit is clear is new.
    std::array<std::uint64_t, 4> seen{};
    for (;;) {
      if (!line(indent + 2)) return false;
      const std::size_t key_begin = pos_;
      if (!at('"') || !string()) return false;
      const std::string_view key = text_.substr(key_begin, pos_ - key_begin);
      // Each key has one exact form, so equal texts are equal keys. A repeated key is read as one
      // member, so its object is written differently.
      if (many_keys.empty()) {
        const std::uint64_t print = fingerprint(key);
        const std::uint64_t bit = (print * 0x9E3779B97F4A7C15ULL) >> 56;
        std::uint64_t& word = seen[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if ((word & mask) != 0) {
          for (const auto& k : keys) {
            if (k.print == print && k.text == key) return false;
          }
        }
        word |= mask;
        keys.push_back(Key{print, key});
        if (keys.size() > kLinearKeys) {
          for (const auto& k : keys) many_keys.insert(k.text);
        }
      } else if (!many_keys.insert(key).second) {
        return false;
      }
      if (text_.size() - pos_ < 2 || text_[pos_] != ':' || text_[pos_ + 1] != ' ') return false;
      pos_ += 2;
      const std::size_t value_begin = pos_;
      if (!value(indent + 2, depth)) return false;
      if (depth == 1) note_member(key, value_begin, pos_);
      if (consume(',')) continue;
      return line(indent) && consume('}');
    }
  }

  bool array(std::size_t indent, std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++pos_;
    if (consume(']')) return true;
    for (;;) {
      if (!line(indent + 2) || !value(indent + 2, depth)) return false;
      if (consume(',')) continue;
      return line(indent) && consume(']');
    }
  }

  void note_member(std::string_view key, std::size_t begin, std::size_t end) {
    for (std::size_t i = 0; i < kIndexedMembers; ++i) {
      const std::string_view wanted = keys_[i];
      if (!wanted.empty() && key.size() == wanted.size() + 2 && key.substr(1, wanted.size()) == wanted) {
        (*element_members_)[i] = MemberSlice{static_cast<std::uint32_t>(begin - element_begin_),
                                             static_cast<std::uint32_t>(end - begin)};
      }
    }
  }

  // A string literal as the writer writes it: printable ASCII, the short escapes for the
  // characters that have one, \u with lower-case digits for the other control characters and for
  // everything beyond the tilde, and a character beyond the basic plane as a surrogate pair.
  bool string() {
    ++pos_;
    for (;;) {
      pos_ = plain_run_end(text_, pos_);
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\' || pos_ + 1 >= text_.size()) return false;
      switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case 'n':
        case 'r':
        case 't':
        case 'b':
        case 'f':
          pos_ += 2;
          break;
        case 'u':
          if (!unicode_escape()) return false;
          break;
        default:
          return false;  // "\/" reads as "/", which is written plain
      }
    }
  }

  // `pos_` at "\u". Reads four lower-case hex digits into `unit`.
  bool hex_unit(std::uint32_t& unit) {
    if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
    unit = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const char h = text_[i];
      if (!is_hex_lower(h)) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : h - 'a' + 10);
    }
    pos_ += 6;
    return true;
  }

  bool unicode_escape() {
    std::uint32_t unit = 0;
    if (!hex_unit(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate without its high one
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      return hex_unit(low) && low >= 0xDC00 && low <= 0xDFFF;
    }
    if (unit >= 0x20 && unit <= 0x7e) return false;  // written plain
    // These five have short escapes.
    return unit != '\b' && unit != '\t' && unit != '\n' && unit != '\f' && unit != '\r';
  }

  // An integer is written as it was read, so any integer token is exact; any other number must be
  // the shortest round-trip text of its value.
  bool number() {
    const std::size_t begin = pos_;
    consume('-');
    if (!(pos_ < text_.size() && is_digit(text_[pos_]))) return false;
    const bool leading_zero = text_[pos_] == '0';
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (leading_zero && pos_ - begin > (text_[begin] == '-' ? 2u : 1u)) return false;
    bool is_float = false;
    while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.' || text_[pos_] == 'e' ||
                                   text_[pos_] == 'E' || text_[pos_] == '+' || text_[pos_] == '-')) {
      is_float = true;
      ++pos_;
    }
    if (!is_float) return true;
    const std::string_view token = text_.substr(begin, pos_ - begin);
    double d = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    char written[kDoubleTextMax];
    return std::string_view(written, format_double_to(d, written)) == token;
  }

  // Objects with more keys than this check repeats through a hash set.
  static constexpr std::size_t kLinearKeys = 24;

  // A key's text with a cheap fingerprint of it (its length and its first and last eight bytes),
  // so that most different keys are told apart without comparing their texts.
  struct Key {
    std::uint64_t print;
    std::string_view text;
  };
  static std::uint64_t fingerprint(std::string_view key) {
    if (key.size() < 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, key.data(), key.size());
      return w ^ key.size();
    }
    return load8(key.data()) ^ (load8(key.data() + key.size() - 8) * 31) ^ (key.size() << 56);
  }

  std::string_view text_;
  const std::array<std::string_view, kIndexedMembers>& keys_;
  std::size_t pos_ = 0;
  std::size_t element_begin_ = 0;
  std::array<MemberSlice, kIndexedMembers>* element_members_ = nullptr;
  // A deque, so that the list of an outer object stays in place while inner ones are added.
  std::deque<std::vector<Key>> keys_by_depth_;
};

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
}

}  // namespace

std::optional<std::vector<IndexedObject>> index_object_array(
    std::string_view text, const std::array<std::string_view, kIndexedMembers>& keys) {
  std::vector<IndexedObject> objects;
  std::size_t pos = 0;
  skip_space(text, pos);
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  ++pos;
  skip_space(text, pos);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    ExactForm exact(text, keys);
    // Room for objects of a few hundred bytes each, so that the list is rarely moved while it grows.
    objects.reserve(text.size() / 256 + 16);
    for (;;) {
      if (pos >= text.size() || text[pos] != '{') return std::nullopt;
      IndexedObject obj;
      obj.begin = pos;
      std::size_t end = pos;
      if (!exact.element(end, obj.members)) return std::nullopt;
      obj.size = end - pos;
      objects.push_back(obj);
      pos = end;
      skip_space(text, pos);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        skip_space(text, pos);
        continue;
      }
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space(text, pos);
  if (pos != text.size()) return std::nullopt;
  return objects;
}

}  // namespace tle::json
