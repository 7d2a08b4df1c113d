/*
 * Builds the log text of an optional crop.
 */
#include "model/convert_settings.h"

#include <fmt/format.h>

namespace kestrel {

std::string crop_debug_text(const std::optional<CropConfig>& crop) {
  if (!crop) return "None";
  // In fmt, doubled braces print one literal brace.
  return fmt::format("Some(CropConfig {{ x: {}, y: {}, width: {}, height: {} }})", crop->x, crop->y, crop->width,
                     crop->height);
}

}  // namespace kestrel
