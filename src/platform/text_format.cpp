#include "platform/text_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/utf8.hpp"

namespace tle {
namespace {

struct Range {
  long lo;
  long hi;
};

// Non-ASCII code points that Python's str.isprintable() rejects and repr() therefore escapes:
// C1 controls, separators other than the space, format characters and private-use areas.
// Unassigned code points are not listed: they are shown as they are.
constexpr Range kNotPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},      {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable_non_ascii(long cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // the two non-characters at the end of every plane
  return std::none_of(std::begin(kNotPrintable), std::end(kNotPrintable),
                      [cp](const Range& r) { return cp >= r.lo && cp <= r.hi; });
}

void append_text_repr(std::string_view s, std::string& out) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const utf8::Decoded d = utf8::decode(s, i);
    i += d.length;
    const long cp = d.code_point;
    if (!d.valid) {
      // Bytes that are not UTF-8 cannot occur in a Python text; show each of them as \xhh.
      for (std::size_t k = start; k < i; ++k) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[k]));
      }
    } else if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
    } else if (cp < 0x7F || printable_non_ascii(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp <= 0xFF) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
    } else if (cp <= 0xFFFF) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
    }
  }
  out += quote;
}

void append_float_repr(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    out += json::format_double(d);
  }
}

void append_repr(const json::Value& v, std::string& out) {
  using Type = json::Value::Type;
  switch (v.type()) {
    case Type::Null:
      out += "None";
      return;
    case Type::Bool:
      out += py_bool(v.as_bool());
      return;
    case Type::Int:
      out += v.as_integer().digits;
      return;
    case Type::Float:
      append_float_repr(v.as_double(), out);
      return;
    case Type::String:
      append_text_repr(v.as_string(), out);
      return;
    case Type::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_repr(e, out);
      }
      out += ']';
      return;
    }
    case Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_text_repr(key, out);
        out += ": ";
        append_repr(value, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string render_map(const json::Value& value) {
  std::string out;
  append_repr(value, out);
  return out;
}

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

std::string fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, std::max(decimals, 0));
}

}  // namespace tle
