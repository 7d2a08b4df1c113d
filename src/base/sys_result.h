#pragma once
// The result of a call into the system: the value, or the error code the system gave.

#include <expected>
#include <system_error>

namespace kestrel {

template <class T>
using SysResult = std::expected<T, std::error_code>;

}  // namespace kestrel
