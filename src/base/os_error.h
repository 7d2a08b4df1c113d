#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace kestrel {

// The platform's text for an error code, as "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);

// The calling thread's errno as an error code; read right after the call that failed.
inline std::error_code last_os_error() { return {errno, std::system_category()}; }

}  // namespace kestrel
