#pragma once
// The one text for an allocation that failed (std::bad_alloc caught at the edge of a load, an
// analysis, a tessellation or a thread), so that every such failure reads the same.

#include <string_view>

namespace kestrel {

inline constexpr std::string_view kOutOfMemoryText = "Movie needs more memory than this machine allows";

}  // namespace kestrel
