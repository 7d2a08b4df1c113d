// Choosing one font file among the system's candidates for a text.

#include "base/file_bytes.h"
#include "base/utf8.h"
#include "platform/fonts.h"

#include <algorithm>
#include <system_error>

namespace kestrel::platform {

namespace {

// Characters that need no glyph to be drawn right: white space and control characters.
bool needs_glyph(char32_t c) { return !is_white_space(c) && c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }

bool covers(const Font& font, const std::u32string& chars) {
  return std::ranges::all_of(chars, [&](char32_t c) { return !needs_glyph(c) || font.glyph_index(c) != 0; });
}

}  // namespace

std::optional<FontChoice> choose_font(std::span<const std::filesystem::path> files, const std::u32string& chars,
                                      std::uint64_t max_bytes) {
  std::optional<FontChoice> first;
  for (const auto& path : files) {
    std::error_code ec;
    if (const std::uint64_t size = std::filesystem::file_size(path, ec); !ec && size > max_bytes) continue;
    auto bytes = read_file_bytes(path);
    if (!bytes || bytes->empty()) continue;
    auto font = Font::parse(std::move(*bytes));
    if (font && covers(*font, chars)) return FontChoice{path, std::move(font)};
    if (!first) first = FontChoice{path, std::move(font)};
  }
  return first;
}

}  // namespace kestrel::platform
