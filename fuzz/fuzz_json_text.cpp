// The JSON text form: whatever the reader accepts, both writers write, and reading that back gives
// the same value and writing it again the same bytes. The reader may refuse a text, but only with
// ParseError, and the same way whether it gets the text whole or piece by piece.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/json_text.hpp"

namespace json = tle::json;
using tle::fuzz::require;

namespace {

// Hands the text over in pieces of 1, 2, 3, 5, 8 ... bytes, as a file is read, so that tokens,
// escapes and UTF-8 sequences fall across the boundaries of the reader's windows.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text) {}
  std::size_t operator()(char* buffer, std::size_t size) {
    static constexpr std::size_t kSizes[] = {1, 2, 3, 5, 8, 13, 64 * 1024};
    const std::size_t want = kSizes[turn_++ % std::size(kSizes)];
    const std::size_t n = std::min({want, size, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

// Printable ASCII only, plus line feeds where the layout allows them.
bool clean_text(std::string_view text, bool line_feeds) {
  return std::all_of(text.begin(), text.end(), [line_feeds](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7e) || (line_feeds && c == '\n');
  });
}

// Both writers on a value the reader gave: exact round trips.
void check_writers(const json::Value& value) {
  const std::string line = json::dump_line(value);
  require(clean_text(line, false), "one-line form is printable ASCII on one line", line);
  const json::Value from_line = json::parse(line, "one-line form");
  require(from_line == value, "one-line form reads back as the same value", line);
  require(json::dump_line(from_line) == line, "one-line form is written again byte for byte", line);

  const std::string indented = json::dump_indented(value);
  require(clean_text(indented, true), "indented form is printable ASCII and line feeds", indented);
  const json::Value from_indented = json::parse(indented, "indented form");
  require(from_indented == value, "indented form reads back as the same value", indented);
  require(json::dump_indented(from_indented) == indented, "indented form is written again byte for byte",
          indented);

  if (value.is_array()) {
    // The catalogue's writer: the same text, whole or handed out in pieces.
    require(json::dump_indented(value.as_array()) == indented, "array written alone is the same text");
    std::string joined;
    json::dump_indented(value.as_array(), [&joined](std::string_view piece) { joined += piece; });
    require(joined == indented, "array written in pieces is the same text");
  }
}

// Any bytes taken raw from outside (a reply, a Redis key) are written as a string literal that reads
// back as a string and is written again the same.
void check_raw_string(std::string_view raw) {
  std::string literal;
  json::append_string_literal(raw, literal);
  require(clean_text(literal, false), "string literal is printable ASCII", literal);
  const json::Value back = json::parse(literal, "literal");
  require(back.is_string(), "string literal reads back as a string", literal);
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    require(back.as_string() == raw, "ASCII text survives its literal unchanged", literal);
  }
  require(json::dump_line(back) == literal, "string literal is written again byte for byte", literal);
}

// The first eight bytes as a double: its shortest text reads back as the same double.
void check_double(std::string_view text) {
  if (text.size() < sizeof(double)) return;
  double d = 0;
  std::memcpy(&d, text.data(), sizeof d);
  if (!std::isfinite(d)) return;
  const std::string s = json::format_double(d);
  require(s.find_first_of(".e") != std::string::npos, "a double's text has a point or an exponent", s);
  const json::Value back = json::parse(s, "double");
  require(back.is_float() && back.as_double() == d && std::signbit(back.as_double()) == std::signbit(d),
          "a double's text reads back as the same double", s);
  require(std::strtod(s.c_str(), nullptr) == d, "strtod reads the same double", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tle::fuzz::as_text(data, size);
  check_raw_string(text);
  check_double(text);

  json::Value whole;
  std::string whole_error;
  try {
    whole = json::parse(text, "input");
  } catch (const json::ParseError& e) {
    whole_error = e.what();
  }
  json::Value pieced;
  std::string pieced_error;
  try {
    Pieces pieces(text);
    pieced = json::parse(json::TextSource(std::ref(pieces)), "input");
  } catch (const json::ParseError& e) {
    pieced_error = e.what();
  }
  require(whole_error == pieced_error, "the text read whole and in pieces fails the same way", whole_error,
          pieced_error);
  if (!whole_error.empty()) return 0;
  require(pieced == whole, "the text read whole and in pieces gives the same value");
  check_writers(whole);
  return 0;
}
