#pragma once
// UTF-8 checks and lossy decoding of byte strings that should be UTF-8.

#include <string>
#include <string_view>

namespace kestrel {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each malformed sequence replaced by one U+FFFD. A malformed sequence
// is the longest prefix of a well-formed sequence that is cut short (its maximal subpart), or a
// single byte that cannot start any sequence.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrel
