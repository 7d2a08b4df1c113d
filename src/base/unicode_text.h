#pragma once
// Small Unicode helpers for the texts the frame operations and watermarks read.

#include <string>
#include <string_view>

namespace kestrel {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without white space at either end. Malformed UTF-8 at an end is not white space.
std::string_view trim_white_space(std::string_view text);

// The characters of UTF-8 text; each malformed sequence becomes one U+FFFD.
std::u32string to_code_points(std::string_view text);

}  // namespace kestrel
