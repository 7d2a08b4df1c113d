#include "base/unicode_text.h"

#include <cstdint>

namespace kestrel {
namespace {

struct Decoded {
  char32_t c = 0;
  std::size_t length = 0;  // 0: malformed
};

// One well-formed UTF-8 sequence at the start of `s` (no overlong forms, surrogates or values
// past U+10FFFF), or length 0.
Decoded decode_one(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) n = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, c = b0 & 0x07, min = 0x10000;
  else return {};
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  return {c, n};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  for (;;) {
    const Decoded d = decode_one(text);
    if (d.length == 0 || !is_white_space(d.c)) break;
    text.remove_prefix(d.length);
  }
  for (;;) {
    // The last character starts at the last byte that is not a continuation byte.
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) {
      if (text.empty()) break;
    } else {
      --start;
    }
    const Decoded d = decode_one(text.substr(start));
    if (d.length == 0 || start + d.length != text.size() || !is_white_space(d.c)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.length == 0) {
      out.push_back(U'\uFFFD');
      // Skip the lead byte and the continuation bytes that follow it.
      std::size_t skip = 1;
      while (skip < text.size() && skip < 4 && (static_cast<std::uint8_t>(text[skip]) & 0xC0) == 0x80) ++skip;
      text.remove_prefix(skip);
    } else {
      out.push_back(d.c);
      text.remove_prefix(d.length);
    }
  }
  return out;
}

}  // namespace kestrel
