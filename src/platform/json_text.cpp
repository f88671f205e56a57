#include "platform/json_text.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace tle::json {

// ---------------------------------------------------------------------------------------------
// Value

namespace {

[[noreturn]] void wrong_type(const Value& v, const char* wanted) {
  throw TypeError(std::string("JSON value is ") + v.type_name() + ", not " + wanted);
}

bool integer_is_zero(const Integer& i) {
  return i.digits == "0" || i.digits == "-0";
}

}  // namespace

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_type(*this, "a boolean");
}

const Integer& Value::as_integer() const {
  if (const auto* i = std::get_if<Integer>(&v_)) return *i;
  wrong_type(*this, "an integer");
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<Integer>(&v_)) {
    // strtod rounds correctly and gives +-HUGE_VAL beyond the range of a double.
    return std::strtod(i->digits.c_str(), nullptr);
  }
  wrong_type(*this, "a number");
}

const std::string& Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_type(*this, "a string");
}

const Array& Value::as_array() const {
  if (const auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_type(*this, "an array");
}

Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_type(*this, "an array");
}

const Object& Value::as_object() const {
  if (const auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_type(*this, "an object");
}

Object& Value::as_object() {
  if (auto* o = std::get_if<Object>(&v_)) return *o;
  wrong_type(*this, "an object");
}

std::optional<long long> Value::to_int64() const {
  const auto* i = std::get_if<Integer>(&v_);
  if (i == nullptr) return std::nullopt;
  long long out = 0;
  const char* first = i->digits.data();
  const char* last = first + i->digits.size();
  const auto [end, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || end != last) return std::nullopt;
  return out;
}

const Value* Value::find(std::string_view key) const {
  const auto* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  for (const auto& member : *o) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string_view key, Value value) {
  auto& members = as_object();
  for (auto& member : members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
}

bool Value::truthy() const {
  switch (type()) {
    case Type::Null:
      return false;
    case Type::Bool:
      return std::get<bool>(v_);
    case Type::Int:
      return !integer_is_zero(std::get<Integer>(v_));
    case Type::Float:
      return std::get<double>(v_) != 0.0;
    case Type::String:
      return !std::get<std::string>(v_).empty();
    case Type::List:
      return !std::get<Array>(v_).empty();
    case Type::Map:
      return !std::get<Object>(v_).empty();
  }
  return false;
}

const char* Value::type_name() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Int:
      return "integer";
    case Type::Float:
      return "number";
    case Type::String:
      return "string";
    case Type::List:
      return "array";
    case Type::Map:
      return "object";
  }
  return "unknown";
}

bool Value::operator==(const Value& other) const {
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using nl = nlohmann::json;

// The text as the lexer reads it: one window of bytes at a time (the whole text, or pieces pulled
// from a TextSource), with the read position and the line count, so the builder can look at the
// raw text of the token it has just been given and place a failure by line and column.
class Input {
 public:
  explicit Input(std::string_view text) : data_(text.data()), len_(text.size()) {}
  explicit Input(const TextSource& source) : source_(&source), storage_(kPiece + kCarry) {
    data_ = storage_.data();
  }

  bool at_end() {
    if (pos_ < len_) return false;
    if (source_ != nullptr && !ended_ && refill()) return false;
    hit_end_ = true;
    return true;
  }
  char current() const { return data_[pos_]; }
  void advance() { ++pos_; }

  // Bytes read so far.
  std::size_t consumed() const { return base_ + pos_; }
  // The lexer reads one byte past a number to see its end, unless the text ended there.
  std::size_t token_end() const { return hit_end_ ? consumed() : consumed() - 1; }
  // A byte already read, at most kCarry bytes behind the read position.
  char byte_at(std::size_t offset) const { return data_[offset - base_]; }

  // Line and column (from 1, in bytes) of a byte at most two behind the read position. Line feeds
  // are counted only here and when a window is dropped, not byte by byte.
  std::pair<std::size_t, std::size_t> locate(std::size_t offset) const {
    if (offset > consumed()) offset = consumed();
    if (offset < counted_) offset = counted_;
    std::size_t line = 1 + newlines_;
    std::size_t start = line_start_;
    for (std::size_t o = counted_; o < offset; ++o) {
      if (byte_at(o) == '\n') {
        ++line;
        start = o + 1;
      }
    }
    return {line, offset - start + 1};
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  // Bytes of the previous window kept at the front of the next one, for the look back above.
  static constexpr std::size_t kCarry = 4;

  bool refill() {
    const std::size_t keep = len_ < kCarry ? len_ : kCarry;
    // Count the line feeds of the bytes about to be dropped.
    for (std::size_t i = counted_ - base_; i < len_ - keep; ++i) {
      if (data_[i] == '\n') {
        ++newlines_;
        line_start_ = base_ + i + 1;
      }
    }
    std::memmove(storage_.data(), data_ + len_ - keep, keep);
    base_ += len_ - keep;
    counted_ = base_;
    const std::size_t got = (*source_)(storage_.data() + keep, kPiece);
    data_ = storage_.data();
    pos_ = keep;
    len_ = keep + got;
    if (got == 0) ended_ = true;
    return got > 0;
  }

  const char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;  // offset of data_[0] in the whole text
  const TextSource* source_ = nullptr;
  std::vector<char> storage_;
  bool ended_ = false;
  bool hit_end_ = false;
  std::size_t counted_ = 0;  // line feeds before this offset are counted in newlines_
  std::size_t newlines_ = 0;
  std::size_t line_start_ = 0;  // offset after the last of them
};

// Hands the Input to the lexer one byte at a time. Only a comparison with the end iterator is
// ever made.
class InputIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  InputIterator(Input* in, bool is_end) : in_(in), is_end_(is_end) {}
  char operator*() const { return in_->current(); }
  InputIterator& operator++() {
    in_->advance();
    return *this;
  }
  InputIterator operator++(int) {
    InputIterator old = *this;
    in_->advance();
    return old;
  }
  bool operator==(const InputIterator& other) const {
    if (is_end_ == other.is_end_) return true;
    return in_->at_end();
  }
  bool operator!=(const InputIterator& other) const { return !(*this == other); }

 private:
  Input* in_;
  bool is_end_;
};

// The failure text of the lexer without its "[json.exception...] parse error at ...: " prefix, with
// bytes outside printable ASCII shown as \xNN so the message itself is always clean text.
std::string reason_of(const std::exception& ex) {
  std::string what = ex.what();
  if (auto p = what.find("] "); what.rfind("[json.exception.", 0) == 0 && p != std::string::npos) {
    what.erase(0, p + 2);
  }
  if (what.rfind("parse error", 0) == 0) {
    if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
  }
  std::string clean;
  clean.reserve(what.size());
  for (char ch : what) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e) {
      static constexpr char hex[] = "0123456789abcdef";
      clean += "\\x";
      clean += hex[b >> 4];
      clean += hex[b & 0xf];
    } else {
      clean += ch;
    }
  }
  return clean;
}

class Builder {
 public:
  Builder(Input& in, std::string_view source) : in_(in), source_(source) {}

  // --- SAX events
  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(nl::number_integer_t i) {
    if (i == 0 && token_is_negative_zero()) return put(Value(Integer{"-0"}));
    return put(Value(Integer{std::to_string(i)}));
  }
  bool number_unsigned(nl::number_unsigned_t u) { return put(Value(Integer{std::to_string(u)})); }
  bool number_float(nl::number_float_t d, const nl::string_t& raw) {
    // Integer tokens too long for 64 bits arrive here; keep their digits.
    if (raw.find_first_of(".eE") == std::string::npos) return put(Value(Integer{raw}));
    return put(Value(d));
  }
  bool string(nl::string_t& s) { return put(Value(std::string(s))); }
  bool binary(nl::binary_t&) { return fail_here("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(nl::string_t& k) {
    Frame& f = frames_.back();
    const std::size_t count = stack_.size() - f.base;
    if (count >= kIndexFrom) {
      if (f.index.empty()) {
        for (std::size_t i = f.base; i < stack_.size(); ++i) f.index.emplace(stack_[i].first, i);
      }
      if (auto it = f.index.find(k); it != f.index.end()) {
        f.slot = it->second;
        return true;
      }
      f.index.emplace(k, stack_.size());
    } else {
      for (std::size_t i = f.base; i < stack_.size(); ++i) {
        if (stack_[i].first == k) {
          f.slot = i;  // a repeated key: the last value wins, at the first key's position
          return true;
        }
      }
    }
    f.slot = stack_.size();
    stack_.emplace_back(std::string(k), Value());
    return true;
  }
  bool end_object() {
    const std::size_t base = frames_.back().base;
    Object members;
    members.reserve(stack_.size() - base);
    for (std::size_t i = base; i < stack_.size(); ++i) members.push_back(std::move(stack_[i]));
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    frames_.pop_back();
    return put(Value(std::move(members)));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    const std::size_t base = frames_.back().base;
    Array elements;
    elements.reserve(stack_.size() - base);
    for (std::size_t i = base; i < stack_.size(); ++i) elements.push_back(std::move(stack_[i].second));
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    frames_.pop_back();
    return put(Value(std::move(elements)));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    return fail_at(position > 0 ? position - 1 : 0, reason_of(ex));
  }

  Value take_result() { return std::move(root_); }

  [[noreturn]] void throw_error() const {
    throw ParseError(std::string(source_) + ": line " + std::to_string(error_line_) + ", column " +
                         std::to_string(error_column_) + ": " + error_reason_,
                     error_line_, error_column_);
  }

 private:
  // Members of objects with this many keys are found through a hash index, so a huge object
  // with duplicate checks stays linear.
  static constexpr std::size_t kIndexFrom = 32;

  struct Frame {
    std::size_t base;  // first entry of this container on the stack
    bool object;
    std::size_t slot = 0;  // stack entry that receives the value of the current key
    std::unordered_map<std::string, std::size_t> index;
  };

  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) {
      return fail_here("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    frames_.push_back(Frame{stack_.size(), object, 0, {}});
    return true;
  }

  bool put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (frames_.back().object) {
      stack_[frames_.back().slot].second = std::move(v);
    } else {
      stack_.emplace_back(std::string(), std::move(v));
    }
    return true;
  }

  // The lexer reads "0" and "-0" both as the integer 0; the text tells them apart.
  bool token_is_negative_zero() const {
    const std::size_t end = in_.token_end();
    return end >= 2 && in_.byte_at(end - 1) == '0' && in_.byte_at(end - 2) == '-';
  }

  bool fail_here(const std::string& reason) {
    const std::size_t pos = in_.consumed();
    return fail_at(pos > 0 ? pos - 1 : 0, reason);
  }

  bool fail_at(std::size_t offset, std::string reason) {
    std::tie(error_line_, error_column_) = in_.locate(offset);
    error_reason_ = std::move(reason);
    return false;
  }

  Input& in_;
  std::string_view source_;
  Value root_;
  std::vector<Member> stack_;
  std::vector<Frame> frames_;
  std::size_t error_line_ = 0;
  std::size_t error_column_ = 0;
  std::string error_reason_;
};

Value parse_input(Input& in, std::string_view source) {
  Builder builder(in, source);
  if (!nl::sax_parse(InputIterator(&in, false), InputIterator(&in, true), &builder)) builder.throw_error();
  return builder.take_result();
}

}  // namespace

Value parse(std::string_view text, std::string_view source) {
  Input in(text);
  return parse_input(in, source);
}

Value parse(const TextSource& read, std::string_view source) {
  Input in(read);
  return parse_input(in, source);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::uint32_t unit, std::string& out) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(unit >> 12) & 0xf],
                       kHex[(unit >> 8) & 0xf],
                       kHex[(unit >> 4) & 0xf],
                       kHex[unit & 0xf]};
  out.append(esc, 6);
}

// Bytes that are copied to the output as they are: printable ASCII except '"' and '\'.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

}  // namespace

void append_string_literal(std::string_view utf8, std::string& out) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(utf8[run])]) ++run;
    out.append(utf8.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          append_u_escape(b, out);  // other control characters and DEL
      }
      ++i;
      continue;
    }
    // An ill-formed sequence is written as one U+FFFD.
    const utf8::Decoded d = utf8::decode(utf8, i);
    const std::uint32_t cp = d.code_point;
    i += d.length;
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(0xD800 + (v >> 10), out);
      append_u_escape(0xDC00 + (v & 0x3FF), out);
    } else {
      append_u_escape(cp, out);
    }
  }
  out += '"';
}

std::string format_double(double value) {
  char buffer[kDoubleTextMax];
  return std::string(buffer, format_double_to(value, buffer));
}

std::size_t format_double_to(double value, char (&buffer)[kDoubleTextMax]) {
  if (!std::isfinite(value)) throw std::domain_error("NaN and infinities have no JSON form");
  // Shortest round-trip digits in the form d.ddde+XX, then laid out as Python's repr.
  char sci[kDoubleTextMax];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* out = buffer;
  if (*p == '-') *out++ = *p++;
  // At most 17 digits, the point skipped.
  char digits[20];
  int ndigits = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  ++p;  // the 'e'
  const bool negative_exponent = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int magnitude = 0;
  std::from_chars(p, sci_end, magnitude);
  const int exponent = negative_exponent ? -magnitude : magnitude;
  const auto append = [&out](const char* from, int count) {
    std::memcpy(out, from, static_cast<std::size_t>(count));
    out += count;
  };
  if (exponent < -4 || exponent >= 16) {
    *out++ = digits[0];
    if (ndigits > 1) {
      *out++ = '.';
      append(digits + 1, ndigits - 1);
    }
    *out++ = 'e';
    *out++ = negative_exponent ? '-' : '+';
    if (magnitude < 10) *out++ = '0';
    out = std::to_chars(out, buffer + kDoubleTextMax, magnitude).ptr;
  } else if (exponent < 0) {
    append("0.000", 1 - exponent);  // "0." and the zeros after the point
    append(digits, ndigits);
  } else if (ndigits <= exponent + 1) {
    append(digits, ndigits);
    std::memset(out, '0', static_cast<std::size_t>(exponent + 1 - ndigits));
    out += exponent + 1 - ndigits;
    append(".0", 2);
  } else {
    append(digits, exponent + 1);
    *out++ = '.';
    append(digits + exponent + 1, ndigits - exponent - 1);
  }
  return static_cast<std::size_t>(out - buffer);
}

namespace {

void append_scalar(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::Null:
      out += "null";
      break;
    case Value::Type::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Type::Int:
      out += v.as_integer().digits;
      break;
    case Value::Type::Float: {
      char text[kDoubleTextMax];
      out.append(text, format_double_to(v.as_double(), text));
      break;
    }
    case Value::Type::String:
      append_string_literal(v.as_string(), out);
      break;
    default:
      break;
  }
}

void write_line(const Value& v, std::string& out);

void write_line_array(const Array& a, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ", ";
    first = false;
    write_line(e, out);
  }
  out += ']';
}

void write_line(const Value& v, std::string& out) {
  if (v.is_array()) {
    write_line_array(v.as_array(), out);
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.as_object()) {
      if (!first) out += ", ";
      first = false;
      append_string_literal(k, out);
      out += ": ";
      write_line(e, out);
    }
    out += '}';
  } else {
    append_scalar(v, out);
  }
}

void newline(std::string& out, std::size_t indent) {
  out += '\n';
  out.append(indent, ' ');
}

// The indented writer appends to `out`; with a sink it hands `out` over whenever it has grown
// past kPiece after an element, so the text is never held whole.
constexpr std::size_t kPiece = 64 * 1024;

void write_indented(const Value& v, std::string& out, std::size_t indent, const TextSink* sink);

void hand_over(std::string& out, const TextSink* sink) {
  if (sink != nullptr && out.size() >= kPiece) {
    (*sink)(out);
    out.clear();
  }
}

void write_indented_array(const Array& a, std::string& out, std::size_t indent, const TextSink* sink) {
  if (a.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    newline(out, indent + 2);
    write_indented(e, out, indent + 2, sink);
    hand_over(out, sink);
  }
  newline(out, indent);
  out += ']';
}

void write_indented(const Value& v, std::string& out, std::size_t indent, const TextSink* sink) {
  if (v.is_array()) {
    write_indented_array(v.as_array(), out, indent, sink);
  } else if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, e] : members) {
      if (!first) out += ',';
      first = false;
      newline(out, indent + 2);
      append_string_literal(k, out);
      out += ": ";
      write_indented(e, out, indent + 2, sink);
      hand_over(out, sink);
    }
    newline(out, indent);
    out += '}';
  } else {
    append_scalar(v, out);
  }
}

}  // namespace

std::string dump_line(const Value& value) {
  std::string out;
  dump_line(value, out);
  return out;
}

void dump_line(const Value& value, std::string& out) {
  write_line(value, out);
}

std::string dump_indented(const Value& value) {
  std::string out;
  dump_indented(value, out);
  return out;
}

void dump_indented(const Value& value, std::string& out) {
  write_indented(value, out, 0, nullptr);
}

void dump_indented(const Value& value, std::string& out, std::size_t indent) {
  write_indented(value, out, indent, nullptr);
}

std::string dump_indented(const Array& array) {
  std::string out;
  dump_indented(array, out);
  return out;
}

void dump_indented(const Array& array, std::string& out) {
  write_indented_array(array, out, 0, nullptr);
}

void dump_indented(const Array& array, const TextSink& sink) {
  std::string out;
  out.reserve(kPiece + kPiece / 4);
  write_indented_array(array, out, 0, &sink);
  if (!out.empty()) sink(out);
}

}  // namespace tle::json
