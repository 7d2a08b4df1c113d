/*
 * Walks the path once from left to right, remembering the last component that counts, and turns
 * that into valid UTF-8.
 */
#include "base/path_name.h"

#include "base/utf8.h"

#include <string_view>

namespace kestrel {

std::string file_name_text(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::string_view last;
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  // The scan keeps "..", so "a/.." ends here instead of answering "a".
  if (last == "..") return {};
  return utf8_lossy(last);
}

}  // namespace kestrel
