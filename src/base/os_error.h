#pragma once

#include <string>
#include <system_error>

namespace kestrel {

// The platform's text for an error code, as "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);

}  // namespace kestrel
