#pragma once
// The analyser's report on one movie: counters, findings, score, content type, recommended mode
// and summary, with the display names and the JSON form the analysis commands answer with.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

enum class SupportLevel : std::uint8_t { Supported = 0, Partial = 1, Warning = 2, Unsupported = 3 };
enum class ConversionMode : std::uint8_t { Compile = 0, Compatibility = 1 };
enum class SwfContentType : std::uint8_t {
  StaticBanner = 0,
  TimelineAnimation = 1,
  Courseware = 2,
  Game = 3,
  VideoBased = 4,
  Unknown = 5
};

// Wire names ("StaticBanner") travel in JSON; display names ("Static Banner/Ad") are shown to users.
std::string_view wire_name(SupportLevel level);
std::string_view wire_name(ConversionMode mode);
std::string_view wire_name(SwfContentType type);
std::string_view display_name(ConversionMode mode);
std::string_view display_name(SwfContentType type);

struct SwfFeature {
  std::string name;
  SupportLevel level = SupportLevel::Supported;
  std::uint64_t count = 0;  // 1 for a finding about a feature's mere presence
  std::string description;

  bool operator==(const SwfFeature&) const = default;
};

struct SwfStats {
  std::uint64_t shape_count = 0;   // shapes, those directly inside sprites included
  std::uint64_t bitmap_count = 0;  // bitmap definitions plus bitmap fills of top-level shapes
  std::uint64_t sprite_count = 0;  // top-level sprites
  std::uint64_t text_count = 0;
  std::uint64_t font_count = 0;
  std::uint64_t morph_shape_count = 0;
  std::uint64_t button_count = 0;
  std::uint64_t video_stream_count = 0;
  std::uint64_t sound_count = 0;      // DefineSound, SoundStreamHead and SoundStreamBlock tags
  std::uint64_t do_action_count = 0;  // those directly inside sprites included
  std::uint64_t do_abc_count = 0;     // those directly inside sprites included
  std::uint64_t do_init_action_count = 0;
  std::uint64_t total_frames = 0;  // the header's frame count
  bool has_mask = false;
  bool has_blend_mode = false;
  bool has_color_transform = false;
  bool has_clip_actions = false;  // the complex-script test fired
  bool has_external_assets = false;
  bool has_symbol_class = false;
  std::uint64_t max_sprite_depth = 0;  // deepest sprite nesting inside a top-level sprite
  bool has_nested_sprites = false;     // max_sprite_depth >= 2

  bool operator==(const SwfStats&) const = default;
};

struct SwfAnalysis {
  std::uint8_t score = 0;  // 20 to 100; down to 0 for a movie cut short
  SwfContentType content_type = SwfContentType::Unknown;
  ConversionMode recommended_mode = ConversionMode::Compile;
  std::vector<SwfFeature> supported;
  std::vector<SwfFeature> warnings;
  std::vector<SwfFeature> unsupported;
  SwfStats stats;
  bool is_convertible = false;  // score >= 30
  std::string summary;

  bool operator==(const SwfAnalysis&) const = default;
};

// What a movie cut short costs its score: enough to take any movie below the 70 at which it is
// recommended, while a movie that is otherwise sound stays convertible.
inline constexpr int kCutShortPenalty = 40;
// The name of the warning about a movie cut short.
inline constexpr std::string_view kCutShortFinding = "Truncated file";

// Derives findings, score, content type, mode, convertible flag and summary from the counters.
// `cut_short`, when given, is the reader's text saying the file holds less than its header
// declares: it becomes a warning, lowers the score by kCutShortPenalty (not below 0) and ends
// the summary, since such a movie converts to frames its missing tags would have filled.
SwfAnalysis analysis_from_stats(const SwfStats& stats, std::optional<std::string_view> cut_short = std::nullopt);

// The report as a JSON value tree; every object lists its keys in ascending byte order.
nlohmann::json analysis_to_value(const SwfAnalysis& report);

}  // namespace kestrel

// Formatting a content type or mode writes its display name; width and alignment are ignored.
namespace kestrel::detail {
struct DisplayNameFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class E>
  auto format(E value, fmt::format_context& ctx) const {
    auto name = kestrel::display_name(value);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
}  // namespace kestrel::detail

template <>
struct fmt::formatter<kestrel::SwfContentType> : kestrel::detail::DisplayNameFormatter {};
template <>
struct fmt::formatter<kestrel::ConversionMode> : kestrel::detail::DisplayNameFormatter {};
