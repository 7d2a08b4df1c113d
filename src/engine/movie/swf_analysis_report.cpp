/*
 * Grades a movie from its tag counters and turns the result into JSON. analysis_from_stats runs a
 * table of rules over the counters to make the findings, then derives score, content type and mode
 * from those same counters, not from the findings. The convertible flag and the summary come last
 * because they read the finished score. analysis_to_value copies the report into a tree, writing
 * enums by wire name, while the summary text holds display names.
 */
#include "engine/movie/swf_analysis_report.h"

namespace kestrel {

std::string_view wire_name(SupportLevel level) {
  switch (level) {
    case SupportLevel::Supported: return "Supported";
    case SupportLevel::Partial: return "Partial";
    case SupportLevel::Warning: return "Warning";
    case SupportLevel::Unsupported: return "Unsupported";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer. With no default
  // in the switch, compilers can warn when an enumerator is added without a case.
  return "Supported";
}

std::string_view wire_name(ConversionMode mode) {
  return mode == ConversionMode::Compatibility ? "Compatibility" : "Compile";
}

// Modes have no display text of their own, so formatted output shows the wire name.
std::string_view display_name(ConversionMode mode) { return wire_name(mode); }

std::string_view wire_name(SwfContentType type) {
  switch (type) {
    case SwfContentType::StaticBanner: return "StaticBanner";
    case SwfContentType::TimelineAnimation: return "TimelineAnimation";
    case SwfContentType::Courseware: return "Courseware";
    case SwfContentType::Game: return "Game";
    case SwfContentType::VideoBased: return "VideoBased";
    case SwfContentType::Unknown: return "Unknown";
  }
  return "Unknown";
}

// The summary takes this text through the fmt formatter, so rewording it changes the summary but
// not the JSON content_type field.
std::string_view display_name(SwfContentType type) {
  switch (type) {
    case SwfContentType::StaticBanner: return "Static Banner/Ad";
    case SwfContentType::TimelineAnimation: return "Timeline Animation";
    case SwfContentType::Courseware: return "Courseware/MG Animation";
    case SwfContentType::Game: return "ActionScript Game/App";
    case SwfContentType::VideoBased: return "Video-based SWF";
    case SwfContentType::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {

// Complex script: the complex-action test fired with more than ten DoActions. Fewer DoActions
// count as basic script whatever they hold.
bool complex_script(const SwfStats& s) { return s.has_clip_actions && s.do_action_count >= 11; }
// Eleven or more DoActions without has_clip_actions match neither script test, so they bring no
// script finding and no script deduction.
bool basic_script(const SwfStats& s) { return s.do_action_count >= 1 && s.do_action_count <= 10; }

// One row of the findings table. The lambdas there capture nothing, which is what lets them
// convert to this plain function pointer.
struct FindingRule {
  SupportLevel level;
  const char* name;
  // The finding's count, 0 when it is not made.
  std::uint64_t (*count)(const SwfStats&);
  // A description holding "{}" gets the count; the others describe a feature's presence.
  const char* description;
};

// Gives a presence flag the count 1, so the zero test in analysis_from_stats serves flags and
// counters alike.
std::uint64_t flag(bool b) { return b ? 1 : 0; }

// In report order; each rule adds its finding to the list of its level.
const FindingRule kFindings[] = {
    {SupportLevel::Supported, "Shape", [](const SwfStats& s) { return s.shape_count; }, "{} vector shape definitions"},
    {SupportLevel::Supported, "Bitmap", [](const SwfStats& s) { return s.bitmap_count; }, "{} bitmap images"},
    {SupportLevel::Supported, "Text", [](const SwfStats& s) { return s.text_count; }, "{} text elements"},
    {SupportLevel::Supported, "Font", [](const SwfStats& s) { return s.font_count; }, "{} embedded fonts"},
    {SupportLevel::Supported, "Sprite", [](const SwfStats& s) { return s.sprite_count; }, "{} movie clips"},
    {SupportLevel::Supported, "MorphShape", [](const SwfStats& s) { return s.morph_shape_count; },
     "{} morph shape animations"},
    {SupportLevel::Supported, "Mask", [](const SwfStats& s) { return flag(s.has_mask); }, "Mask/clipping layers"},
    {SupportLevel::Supported, "ColorTransform", [](const SwfStats& s) { return flag(s.has_color_transform); },
     "Color transform effects"},
    {SupportLevel::Supported, "BlendMode", [](const SwfStats& s) { return flag(s.has_blend_mode); },
     "Blend mode effects"},
    {SupportLevel::Supported, "VideoStream", [](const SwfStats& s) { return s.video_stream_count; },
     "{} video streams"},
    {SupportLevel::Warning, "DoAction (basic)",
     [](const SwfStats& s) { return basic_script(s) ? s.do_action_count : 0; },
     "{} simple ActionScript actions (Play/Stop/GotoFrame)"},
    {SupportLevel::Warning, "Button", [](const SwfStats& s) { return s.button_count; },
     "{} button elements (visual only, no interaction)"},
    {SupportLevel::Warning, "Sound", [](const SwfStats& s) { return s.sound_count; },
     "{} sound elements (may not be exported)"},
    {SupportLevel::Warning, "ExportAssets", [](const SwfStats& s) { return flag(s.has_external_assets); },
     "External asset references"},
    {SupportLevel::Unsupported, "AVM2 (AS3)", [](const SwfStats& s) { return s.do_abc_count; },
     "{} ActionScript 3 bytecode blocks"},
    {SupportLevel::Unsupported, "Complex ActionScript",
     [](const SwfStats& s) { return complex_script(s) ? s.do_action_count : 0; },
     "{} complex AS actions (GetURL, Call, With, Function)"},
    {SupportLevel::Unsupported, "SymbolClass", [](const SwfStats& s) { return flag(s.has_symbol_class); },
     "AS3 class bindings (requires AVM2 runtime)"},
};

// Deductions go by presence, not amount: one button costs the same 3 points as fifty. A movie with
// 2 ABC blocks, a symbol class and 4 buttons scores 70 - 15 - 3 = 52.
std::uint8_t score_of(const SwfStats& s) {
  // Starts at 70 or 100 and loses at most 25 + 15 + 5 + 3 + 2 + 5 (the basic and complex
  // deductions exclude each other), so it never drops below 20.
  int score = s.do_abc_count > 0 ? 70 : 100;
  if (complex_script(s)) score -= 25;
  if (s.has_symbol_class) score -= 15;
  if (basic_script(s)) score -= 5;
  if (s.button_count > 0) score -= 3;
  if (s.sound_count > 0) score -= 2;
  if (s.has_external_assets) score -= 5;
  return static_cast<std::uint8_t>(score);
}

// The first matching test wins, so the order matters. A movie with video, no shapes and ABC code
// is VideoBased, not Game. Complex script implies DoActions, so its test has to precede the
// Courseware one.
SwfContentType content_type_of(const SwfStats& s) {
  if (s.video_stream_count > 0 && s.shape_count == 0) return SwfContentType::VideoBased;
  if (s.do_abc_count > 0 || complex_script(s)) return SwfContentType::Game;
  if (s.do_action_count > 0 || s.button_count > 0) return SwfContentType::Courseware;
  // A sprite rules out a banner however short the main timeline is: one frame with one sprite is a
  // TimelineAnimation.
  if (s.total_frames <= 5 && s.sprite_count == 0) return SwfContentType::StaticBanner;
  return SwfContentType::TimelineAnimation;
}

// The limit here is lower than that of basic script: 6 to 10 DoActions are still reported as
// basic, yet they select Compatibility. has_clip_actions suffices by itself, whatever the DoAction
// count.
ConversionMode mode_of(const SwfStats& s) {
  bool scripted = s.has_clip_actions || s.do_action_count >= 6 || s.do_abc_count > 0;
  return scripted ? ConversionMode::Compatibility : ConversionMode::Compile;
}

}  // namespace

// The text behind `cut_short` is copied into the report, so it need not outlive the call.
SwfAnalysis analysis_from_stats(const SwfStats& stats, std::optional<std::string_view> cut_short) {
  SwfAnalysis report;
  report.stats = stats;
  for (const auto& rule : kFindings) {
    std::uint64_t count = rule.count(stats);
    if (count == 0) continue;
    // Levels other than Supported and Warning land in the unsupported list; a Partial rule would
    // too, though the table has none.
    auto& list = rule.level == SupportLevel::Supported ? report.supported
                 : rule.level == SupportLevel::Warning ? report.warnings
                                                       : report.unsupported;
    // The description is not a compile-time constant, hence fmt::runtime. fmt ignores an unused
    // argument, so descriptions without "{}" pass through unchanged, but a literal brace in one
    // would have to be doubled.
    list.push_back({rule.name, rule.level, count, fmt::format(fmt::runtime(rule.description), count)});
  }
  report.score = score_of(stats);
  if (cut_short) {
    report.warnings.push_back({std::string(kCutShortFinding), SupportLevel::Warning, 1,
                               fmt::format("The file is cut short: {}", *cut_short)});
    // The subtraction is done in int and clamped before the cast: 20 - 40 gives -20, which would
    // wrap to 236 in a uint8_t.
    report.score = static_cast<std::uint8_t>(std::max(0, report.score - kCutShortPenalty));
  }
  report.content_type = content_type_of(stats);
  report.recommended_mode = mode_of(stats);
  // Has to follow the cut-short deduction: a score of 70 drops to 30 and stays convertible, 69
  // drops to 29 and does not.
  report.is_convertible = report.score >= 30;
  // The action total adds DoAction and ABC tags; DoInitAction tags are left out of it.
  report.summary = fmt::format(
      "SWF Type: {} | Compatibility: {}% | {} frames | {} shapes, {} bitmaps, {} sprites, {} texts | {} AS actions",
      report.content_type, report.score, stats.total_frames, stats.shape_count, stats.bitmap_count, stats.sprite_count,
      stats.text_count, stats.do_action_count + stats.do_abc_count);
  if (cut_short) report.summary += fmt::format(" | Cut short: {}", *cut_short);
  return report;
}

namespace {

// nlohmann::json builds an object from a braced list when each entry is a pair starting with a
// string.
nlohmann::json feature_to_value(const SwfFeature& f) {
  return {{"name", f.name}, {"level", wire_name(f.level)}, {"count", f.count}, {"description", f.description}};
}

// Starting from an explicit array makes an empty list come out as [], where a default-constructed
// value would stay null.
nlohmann::json features_to_value(const std::vector<SwfFeature>& list) {
  auto array = nlohmann::json::array();
  for (const auto& f : list) array.push_back(feature_to_value(f));
  return array;
}

// A counter added to SwfStats reaches the JSON only when it is listed here as well.
nlohmann::json stats_to_value(const SwfStats& s) {
  return {
      {"shape_count", s.shape_count},
      {"bitmap_count", s.bitmap_count},
      {"sprite_count", s.sprite_count},
      {"text_count", s.text_count},
      {"font_count", s.font_count},
      {"morph_shape_count", s.morph_shape_count},
      {"button_count", s.button_count},
      {"video_stream_count", s.video_stream_count},
      {"sound_count", s.sound_count},
      {"do_action_count", s.do_action_count},
      {"do_abc_count", s.do_abc_count},
      {"do_init_action_count", s.do_init_action_count},
      {"total_frames", s.total_frames},
      {"has_mask", s.has_mask},
      {"has_blend_mode", s.has_blend_mode},
      {"has_color_transform", s.has_color_transform},
      {"has_clip_actions", s.has_clip_actions},
      {"has_external_assets", s.has_external_assets},
      {"has_symbol_class", s.has_symbol_class},
      {"max_sprite_depth", s.max_sprite_depth},
      {"has_nested_sprites", s.has_nested_sprites},
  };
}

}  // namespace

// nlohmann::json keeps object keys in a std::map, so every object of the tree comes out in
// ascending byte order of its keys whatever order they are inserted in.
nlohmann::json analysis_to_value(const SwfAnalysis& r) {
  // Flag and summary are copied as they stand, so adjustments such as those of refuse_empty_movie
  // have to be made before this call.
  return {
      {"score", r.score},
      {"content_type", wire_name(r.content_type)},
      {"recommended_mode", wire_name(r.recommended_mode)},
      {"supported", features_to_value(r.supported)},
      {"warnings", features_to_value(r.warnings)},
      {"unsupported", features_to_value(r.unsupported)},
      {"stats", stats_to_value(r.stats)},
      {"is_convertible", r.is_convertible},
      {"summary", r.summary},
  };
}

}  // namespace kestrel
