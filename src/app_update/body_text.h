#pragma once
// A response body as UTF-8 text, decoded in the charset its Content-Type names.

#include <string>
#include <string_view>

namespace kestrel::app_update {

// Decodes `body` in the charset of `content_type` ("utf-8" when it names none or one this system
// does not know); bytes that do not decode become U+FFFD.
std::string body_text(std::string_view body, std::string_view content_type);

// The charset parameter of a Content-Type value, lower-cased and unquoted; empty when absent.
std::string charset_of(std::string_view content_type);

}  // namespace kestrel::app_update
