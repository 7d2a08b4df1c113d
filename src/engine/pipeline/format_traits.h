#pragma once
// What the conversion and the format list know of each output format, in one table.

#include "model/convert_settings.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel {

enum class OutputKind : std::uint8_t { Video, ImageSequence, Audio };

struct FormatTraits {
  OutputFormat format;
  std::string_view extension;     // of the output file; of the image files for a sequence
  OutputKind kind;
  std::uint32_t cap_width;        // largest render size the format takes; 0: no cap
  std::uint32_t cap_height;
  std::string_view cap_name;      // the format's name in the conversion's size messages
  std::string_view list_name;     // the format's name in the output-format list
};

const FormatTraits& format_traits(OutputFormat format);
// Every format, in the order of the output-format list (mpeg and 3gp before mp3 and wav).
std::span<const FormatTraits> format_list();

inline bool is_image_sequence(OutputFormat f) { return format_traits(f).kind == OutputKind::ImageSequence; }
inline bool is_audio_only(OutputFormat f) { return format_traits(f).kind == OutputKind::Audio; }

}  // namespace kestrel
