#pragma once
// Text forms of paths.

#include <filesystem>
#include <string>

namespace kestrel {

// The last component of a path as text, malformed UTF-8 replaced by U+FFFD. Repeated and trailing
// separators and "." components are ignored ("a/b/" and "a/b/." give "b"); a path with no such
// component (empty, ".", a root) or one whose last component is ".." gives an empty text.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace kestrel
