#include "engine/movie/swf_analyzer.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "engine/movie/movie_open.h"
#include "engine/movie/swf_header_probe.h"
#include "model/app_error.h"
#include "swf/swf.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kSwfAnalyzer;

// ABC bytecode longer than this marks a movie as script-driven.
constexpr std::size_t kLargeAbcBytes = 1000;

template <class T>
const T* as(const swf::Tag& tag) {
  return std::get_if<T>(&tag.variant());
}

using swf::TagCode;

bool is_shape_code(std::uint16_t code) {
  return code == TagCode::DefineShape || code == TagCode::DefineShape2 || code == TagCode::DefineShape3 ||
         code == TagCode::DefineShape4;
}
bool is_abc_code(std::uint16_t code) { return code == TagCode::DoAbcDefine || code == TagCode::DoAbc; }

std::uint64_t bitmap_fills(const swf::DefineShape& shape) {
  const auto& fills = shape.shape.styles.fill_styles;
  return static_cast<std::uint64_t>(
      std::count_if(fills.begin(), fills.end(), [](const swf::FillStyle& f) { return swf::is_bitmap(f.type); }));
}

// Counts only the tags directly in a top-level sprite's list; deeper sprites are measured by
// nested_sprite_depth but not counted.
void scan_sprite(const swf::DefineSprite& sprite, SwfStats& stats) {
  stats.sprite_count += 1;
  std::uint64_t depth = nested_sprite_depth(sprite);
  if (depth > 1) stats.has_nested_sprites = true;
  stats.max_sprite_depth = std::max(stats.max_sprite_depth, depth);
  for (std::size_t i = 0; i < sprite.tags.size(); ++i) {
    const std::uint16_t code = sprite.tags.code_at(i);
    if (is_shape_code(code)) stats.shape_count += 1;
    else if (code == TagCode::DoAction) stats.do_action_count += 1;
    else if (is_abc_code(code)) stats.do_abc_count += 1;
  }
}

void scan_place(const swf::PlaceObject& place, SwfStats& stats) {
  if (place.clip_depth) stats.has_mask = true;
  if (place.color_transform) stats.has_color_transform = true;
  if (place.blend_mode) stats.has_blend_mode = true;
}

// Tags are counted by their code, so a tag whose body the reader could not parse still
// counts; the details (fills, actions, placement flags) need the parsed record, which `parsed`
// gives (a read list parses the tag then), and only those cases ask for it.
template <class Parsed>
void scan_top_level(std::uint16_t code, const Parsed& parsed, SwfStats& stats, bool& complex) {
  switch (code) {
    case TagCode::DefineShape:
    case TagCode::DefineShape2:
    case TagCode::DefineShape3:
    case TagCode::DefineShape4:
      stats.shape_count += 1;
      if (auto* shape = as<swf::DefineShape>(parsed())) stats.bitmap_count += bitmap_fills(*shape);
      break;
    case TagCode::DefineBits:
    case TagCode::DefineBitsJpeg2:
    case TagCode::DefineBitsJpeg3:
    case TagCode::DefineBitsJpeg4:
    case TagCode::DefineBitsLossless:
    case TagCode::DefineBitsLossless2: stats.bitmap_count += 1; break;
    case TagCode::DefineText:
    case TagCode::DefineText2:
    case TagCode::DefineEditText: stats.text_count += 1; break;
    case TagCode::DefineFont:
    case TagCode::DefineFont2:
    case TagCode::DefineFont3:
    case TagCode::DefineFont4: stats.font_count += 1; break;
    case TagCode::DefineMorphShape:
    case TagCode::DefineMorphShape2: stats.morph_shape_count += 1; break;
    case TagCode::DefineButton:
    case TagCode::DefineButton2: stats.button_count += 1; break;
    case TagCode::DefineVideoStream: stats.video_stream_count += 1; break;
    case TagCode::DefineSound:
    case TagCode::SoundStreamHead:
    case TagCode::SoundStreamBlock: stats.sound_count += 1; break;
    case TagCode::DefineSprite:
      if (auto* sprite = as<swf::DefineSprite>(parsed())) scan_sprite(*sprite, stats);
      else stats.sprite_count += 1;
      break;
    case TagCode::DoAction:
      stats.do_action_count += 1;
      if (auto* action = as<swf::DoAction>(parsed()); action && has_complex_actions(action->actions)) complex = true;
      break;
    case TagCode::DoInitAction: stats.do_init_action_count += 1; break;
    case TagCode::DoAbcDefine:
    case TagCode::DoAbc:
      stats.do_abc_count += 1;
      if (auto* abc = as<swf::DoAbc>(parsed()); abc && abc->abc.size() > kLargeAbcBytes) complex = true;
      break;
    case TagCode::PlaceObject:
    case TagCode::PlaceObject2:
    case TagCode::PlaceObject3:
      if (auto* place = as<swf::PlaceObject>(parsed())) scan_place(*place, stats);
      break;
    case TagCode::ExportAssets: stats.has_external_assets = true; break;
    case TagCode::SymbolClass: stats.has_symbol_class = true; break;
    default: break;
  }
}

}  // namespace

bool has_complex_actions(std::span<const std::uint8_t> actions) {
  const std::size_t n = actions.size();
  std::size_t p = 0;
  while (p < n) {
    std::uint8_t b = actions[p];
    switch (b) {
      case 0x81:
      case 0x83:
      case 0x94:
      case 0x9A:
      case 0x9D:
      case 0x9E: return true;
      default: break;
    }
    // Long actions (code >= 0x80) carry a 16-bit length; one cut off before its length ends
    // the walk one byte on. The walk does not stop at ActionEnd: function bodies are walked too.
    if (b >= 0x80 && p + 2 < n) {
      p += 3 + (std::size_t{actions[p + 1]} | std::size_t{actions[p + 2]} << 8);
    } else {
      p += 1;
    }
  }
  return false;
}

SwfStats collect_swf_stats(const swf::TagList& tags, std::uint64_t total_frames) {
  SwfStats stats;
  stats.total_frames = total_frames;
  bool complex = false;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    scan_top_level(
        it.code(), [&]() -> const swf::Tag& { return *it; }, stats, complex);
  }
  // The complex-script test travels in the report as has_clip_actions.
  stats.has_clip_actions = complex;
  return stats;
}

std::uint64_t nested_sprite_depth(const swf::DefineSprite& sprite) {
  std::uint64_t deepest = 0;
  // The lists themselves are kept, not the sprites that hold them: a tag of a read list lives
  // only as long as the value that parsed it, while a read list is a share of its index.
  std::vector<std::pair<swf::TagList, std::uint64_t>> pending{{sprite.tags, 0}};
  while (!pending.empty()) {
    auto [current, level] = std::move(pending.back());
    pending.pop_back();
    deepest = std::max(deepest, level);
    if (level >= static_cast<std::uint64_t>(swf::kMaxSpriteDepth)) continue;
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (current.code_at(i) != TagCode::DefineSprite) continue;
      const swf::Tag tag = current[i];
      if (auto* inner = as<swf::DefineSprite>(tag)) pending.emplace_back(inner->tags, level + 1);
    }
  }
  return deepest;
}

namespace {

// A movie without a frame or without a stage gives every conversion nothing to encode, whatever
// its features score, so it is never offered as convertible; the summary says why.
void refuse_empty_movie(SwfAnalysis& report, const swf::Header& header) {
  const std::uint32_t width = header.stage_width();
  const std::uint32_t height = header.stage_height();
  std::vector<std::string> reasons;
  if (header.frame_count == 0) reasons.push_back("the movie has no frames");
  if (width == 0 || height == 0) reasons.push_back(fmt::format("the stage is {}x{} pixels", width, height));
  if (reasons.empty()) return;
  report.is_convertible = false;
  report.summary += fmt::format(" | Not convertible: {}", fmt::join(reasons, " and "));
}

// An analysis that could not be made is an SWF parse failure with the reason's text.
std::unexpected<AppError> analysis_failed(std::string text) {
  return std::unexpected(AppError::swf_parse(std::move(text)));
}

Result<SwfAnalysis> analyze_or_throw(std::span<const std::uint8_t> bytes) {
  auto movie = open_movie(bytes, kDecompressionFailed);
  if (!movie) return std::unexpected(std::move(movie.error()));

  const std::optional<std::string_view> cut_short =
      movie->cut_short ? std::optional<std::string_view>(*movie->cut_short) : std::nullopt;
  if (cut_short) log::warn(kTarget, "[SwfAnalyzer] Movie is cut short: {}", *cut_short);
  SwfAnalysis report = analysis_from_stats(collect_swf_stats(movie->tags, movie->header.frame_count), cut_short);
  refuse_empty_movie(report, movie->header);
  log::info(kTarget, "[SwfAnalyzer] Analysis complete: score={}%, type={}, mode={}, convertible={}", report.score,
            report.content_type, report.recommended_mode, report.is_convertible);
  return report;
}

}  // namespace

Result<SwfAnalysis> analyze_swf_data(std::span<const std::uint8_t> bytes) {
  try {
    return analyze_or_throw(bytes);
  } catch (const std::bad_alloc&) {
    log::error(kTarget, "[SwfAnalyzer] Analysis failed: {}", kOutOfMemoryText);
    return analysis_failed(std::string(kOutOfMemoryText));
  }
}

Result<SwfAnalysis> analyze_swf_file(const std::filesystem::path& path) {
  // A head the reader refuses ends the analysis before the rest of the file is read.
  auto bytes =
      read_movie_file(path, [](std::span<const std::uint8_t> head) { return !swf::check_signature(head).has_value(); });
  if (!bytes) return analysis_failed(fmt::format("Failed to read file: {}", bytes.error().text()));
  if (bytes->too_large) return std::unexpected(movie_refused(kDecompressionFailed, *bytes->too_large));
  return analyze_swf_data(bytes->bytes);
}

}  // namespace kestrel
