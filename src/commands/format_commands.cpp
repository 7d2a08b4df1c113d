#include "commands/format_commands.h"

#include <nlohmann/json.hpp>

#include <array>

namespace kestrel::commands {

std::span<const OutputFormatInfo> output_format_list() {
  static constexpr std::array<OutputFormatInfo, 16> kList = {{
      {OutputFormat::Mp4, "MP4 (H.264)", "mp4"},
      {OutputFormat::Avi, "AVI (Xvid)", "avi"},
      {OutputFormat::AviAlpha, "AVI with Alpha (RGBA)", "avi"},
      {OutputFormat::Mov, "MOV (ProRes)", "mov"},
      {OutputFormat::Flv, "FLV", "flv"},
      {OutputFormat::Wmv, "WMV", "wmv"},
      {OutputFormat::Mkv, "MKV (VP9)", "mkv"},
      {OutputFormat::Gif, "Animated GIF", "gif"},
      {OutputFormat::PngSeq, "PNG Sequence", "png"},
      {OutputFormat::BmpSeq, "BMP Sequence", "bmp"},
      {OutputFormat::JpgSeq, "JPG Sequence", "jpg"},
      {OutputFormat::TiffSeq, "TIFF Sequence", "tiff"},
      {OutputFormat::Mpeg, "MPEG (DVD)", "mpg"},
      {OutputFormat::ThreeGp, "3GP (Mobile)", "3gp"},
      {OutputFormat::Mp3, "MP3 (Audio)", "mp3"},
      {OutputFormat::Wav, "WAV (Audio)", "wav"},
  }};
  return kList;
}

void register_format_commands(CommandRegistry& registry) {
  registry.add("get_output_formats", [](AppState&) {
    // Assembled as a generic value, so each object's keys come out in ascending order.
    auto list = nlohmann::json::array();
    for (const auto& f : output_format_list())
      list.push_back({{"id", wire_name(f.format)}, {"name", f.name}, {"ext", f.ext}});
    return answer_json(list);
  });
}

}  // namespace kestrel::commands
