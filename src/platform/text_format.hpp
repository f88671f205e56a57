// Texts of log messages: the {'key': value} rendering of a record, True/False, and fixed-point
// numbers as the messages show them ("{x:.1f}", "{x:.0f}").
#pragma once

#include <string>

#include "platform/json_text.hpp"

namespace tle {

// Renders a JSON value in the log's map convention: {'key': value, ...} with keys and texts in
// single quotes, numbers bare, True/False, None, lists as [a, b]. Texts are quoted as Python's
// repr would quote them (a text holding a single quote and no double quote is put in double quotes).
std::string render_map(const json::Value& value);

// "True" or "False".
const char* py_bool(bool value);

// Fixed-point with `decimals` digits, rounding half to even on the binary value as printf does
// (2.5 -> "2", 0.45 -> "0.5", -0.5 -> "-0").
std::string fixed(double value, int decimals);

}  // namespace tle
