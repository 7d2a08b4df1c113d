#pragma once
// HTTP status codes as people read them.

#include <string>

namespace kestrel {

// The status with its standard reason phrase, as "404 Not Found"; a code whose phrase the
// standard does not define reads "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace kestrel
