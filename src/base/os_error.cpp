/*
 * Joins the category's message and the numeric value into one text.
 */
#include "base/os_error.h"

namespace kestrel {

std::string os_error_text(std::error_code code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace kestrel
