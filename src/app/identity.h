#pragma once
// Who the application is: the window's title and what the page may ask of the host.

#include <string_view>

namespace kestrel::app {

inline constexpr std::string_view kProductName = "Tarnwick SWF Converter";
inline constexpr std::string_view kIdentifier = "com.kestrel.app";

}  // namespace kestrel::app
