// JSON values and their exact text form.
//
// The daemon writes JSON in two places, the activity-log entries (one line) and the catalogue file
// (indented), and both must be exact to the byte: members keep their order, integers of any size
// come back out as they went in, other numbers are written in the shortest form that reads back as
// the same double, and every character outside printable ASCII is escaped. A general-purpose
// library's dump is not exact enough, so the value type and the writers live here; the lexing is
// left to a well-kept parser behind `parse`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tle::json {

class Value;
using Array = std::vector<Value>;
// Members in their order. The reader resolves duplicate keys (last value, first position), so a
// parsed object never holds a key twice; `Value::set` keeps it that way.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

// A JSON integer, kept as its decimal text ("-12", "123456789012345678901234567890") so that
// integers beyond 64 bits survive a load and a save unchanged.
struct Integer {
  std::string digits;
  bool operator==(const Integer&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, Float, String, List, Map };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(Integer{std::to_string(i)}) {}
  Value(long i) : v_(Integer{std::to_string(i)}) {}
  Value(long long i) : v_(Integer{std::to_string(i)}) {}
  Value(unsigned i) : v_(Integer{std::to_string(i)}) {}
  Value(unsigned long i) : v_(Integer{std::to_string(i)}) {}
  Value(unsigned long long i) : v_(Integer{std::to_string(i)}) {}
  Value(Integer i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::Int; }
  bool is_float() const { return type() == Type::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::List; }
  bool is_object() const { return type() == Type::Map; }

  // Typed access; each throws TypeError when the value has another type.
  bool as_bool() const;
  const Integer& as_integer() const;
  double as_double() const;  // Integer or Float
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The integer as a 64-bit number; empty when the value is not an integer or does not fit.
  std::optional<long long> to_int64() const;

  // Object members. `find` returns null when the value is not an object or has no such key.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the member's value where it stands, or appends the member at the end.
  // Throws TypeError when the value is not an object.
  void set(std::string_view key, Value value);

  // Truth of values: null, false, zero, "", [] and {} are empty; everything else is present.
  bool truthy() const;

  // Short name of the type for messages: "null", "boolean", "integer", "number", "string",
  // "array", "object".
  const char* type_name() const;

  // Same type and same content, members in the same order: 1 and 1.0 differ, and so do the
  // integers 0 and -0.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> v_{nullptr};
};

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text that is not JSON, or JSON that this module cannot carry exactly (NaN, Infinity, lone
// surrogate escapes, numbers out of range, invalid UTF-8). The message names the source, the line
// and the column, for example "all_objects.json: line 3, column 7: invalid literal".
struct ParseError : std::runtime_error {
  ParseError(const std::string& message, std::size_t at_line, std::size_t at_column)
      : std::runtime_error(message), line(at_line), column(at_column) {}
  std::size_t line;
  std::size_t column;
};

// Containers nested deeper than this (the outermost counting as 1) are refused by `parse`: the
// limit keeps the reader and the writers, which recurse, well inside the stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses a whole JSON text. `source` names the text in error messages (a file path, "reply").
Value parse(std::string_view text, std::string_view source = "JSON text");

// Pulls a text piece by piece: fills up to `size` bytes of `buffer` and returns how many, 0 at the
// end of the text.
using TextSource = std::function<std::size_t(char* buffer, std::size_t size)>;
// The same for a text read piece by piece, so that a large file is never held whole beside its
// values.
Value parse(const TextSource& read, std::string_view source);

// One-line form: ", " between members and elements, ": " after keys, no other white space.
std::string dump_line(const Value& value);
void dump_line(const Value& value, std::string& out);

// Indented form of the catalogue file: 2 spaces per level, "[]" and "{}" for empty containers,
// no line break after the last bracket.
std::string dump_indented(const Value& value);
void dump_indented(const Value& value, std::string& out);
// The value as it is written on a line indented by `indent` spaces (an element of a top-level
// array stands at 2): the lines inside it are indented from there.
void dump_indented(const Value& value, std::string& out, std::size_t indent);
// The same for an array held outside a Value (the catalogue's list), without copying it.
std::string dump_indented(const Array& array);
void dump_indented(const Array& array, std::string& out);

// Receives a text piece by piece.
using TextSink = std::function<void(std::string_view)>;
// The indented form handed out in pieces of about 64 KiB, so that a large catalogue is written
// without ever being held as one text.
void dump_indented(const Array& array, const TextSink& sink);

// The shortest text that reads back as the same double, laid out as Python's repr: fixed notation
// for decimal exponents -4 to 15 (whole numbers get ".0"), exponent notation otherwise ("1e+16",
// "1e-05"). NaN and infinities have no JSON form and throw std::domain_error.
std::string format_double(double value);

// Room for any text of `format_double` ("-1.2345678901234567e-308" is among the longest).
inline constexpr std::size_t kDoubleTextMax = 32;
// `format_double` into `buffer`, without allocating; returns the text's length.
std::size_t format_double_to(double value, char (&buffer)[kDoubleTextMax]);

// A JSON string literal with the escapes of the text form (quotes included). Text read by `parse`
// is always valid UTF-8; a byte sequence that is not (text taken raw from outside) is written as
// U+FFFD, one per ill-formed sequence, as a UTF-8 decoder with replacement reads it.
void append_string_literal(std::string_view utf8, std::string& out);

}  // namespace tle::json
