// What the fuzz targets share: a check that stops the run with a readable reason, so libFuzzer
// saves the input that broke the invariant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tle::fuzz {

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// "[...]" around a text for a failure message; bytes outside printable ASCII as \xNN.
inline std::string show(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out + "]";
}

[[noreturn]] inline void fail(std::string_view what, std::initializer_list<std::string_view> texts) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  for (const std::string_view text : texts) std::fprintf(stderr, "  %s\n", show(text).c_str());
  std::abort();
}

// Aborts when `ok` is false, printing what was expected and the texts involved. The texts are only
// looked at on failure, so a check costs nothing on the fuzzer's hot path.
template <typename... Texts>
void require(bool ok, std::string_view what, const Texts&... texts) {
  if (!ok) fail(what, {std::string_view(texts)...});
}

}  // namespace tle::fuzz
