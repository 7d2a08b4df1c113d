#pragma once
// UTF-8 checks, lossy decoding, and the small text walks built on them (code points, trims,
// prefixes). Every walker over UTF-8 bytes in the program is here.

#include <string>
#include <string_view>

namespace kestrel {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each malformed sequence replaced by one U+FFFD. A malformed sequence
// is the longest prefix of a well-formed sequence that is cut short (its maximal subpart), or a
// single byte that cannot start any sequence.
std::string utf8_lossy(std::string_view bytes);

// The characters of UTF-8 text; each malformed sequence (its maximal subpart) becomes one U+FFFD.
std::u32string to_code_points(std::string_view text);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without Unicode white space at either end. Malformed UTF-8 at an end is not white space.
std::string_view trim_white_space(std::string_view text);

// The text without ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim_ascii_space(std::string_view text);

// Byte length of the first `chars` characters of well-formed UTF-8 text.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars);

}  // namespace kestrel
