/*
 * Builds movie statistics by hand, passes them to analysis_from_stats and checks the report that
 * comes back. No movie is read, so each rule can be tried exactly at its limit. The first test
 * covers score, content type and conversion mode, the next the findings and their order, and the
 * rest the summary line, the display names and the JSON form. The numbers in the tables depend on
 * each other: a changed deduction moves the score, the summary and perhaps the convertible flag.
 */
#include "engine/movie/swf_analysis_report.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// The order of the list is kept, so comparing the result also checks the order of the findings.
std::vector<std::string> names(const std::vector<SwfFeature>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.name);
  return out;
}

// Scores start at 100 and lose a fixed amount for each kind of finding, however high its count: 30
// for DoABC, 25 for more than ten complex DoActions, 5 for one to ten DoActions, 15 for a symbol
// class, 5 for export assets, 3 for buttons and 2 for sounds.
TEST(SwfAnalysisReport, ScoreContentTypeAndModeRules) {
  struct Row {
    const char* what;
    SwfStats stats;
    int score;
    // The type is settled by the first rule that fits: video without shapes, then DoABC or more
    // than ten complex DoActions, then DoActions or buttons, then a sprite or more than five
    // frames, and a static banner if none does.
    SwfContentType type;
    // Compatibility follows from any DoABC, from the complex flag or from more than five
    // DoActions, independently of the score: 11 plain DoActions score 100 and still need it.
    ConversionMode mode;
  };
  // Gives every row one frame unless its edit sets another number, so a row spells out just what
  // it is about.
  auto with = [](auto edit) {
    SwfStats s;
    s.total_frames = 1;
    edit(s);
    return s;
  };
  const Row rows[] = {
      {"nothing at all", with([](SwfStats&) {}), 100, SwfContentType::StaticBanner, ConversionMode::Compile},
      {"5 frames", with([](SwfStats& s) { s.total_frames = 5; }), 100, SwfContentType::StaticBanner,
       ConversionMode::Compile},
      {"6 frames", with([](SwfStats& s) { s.total_frames = 6; }), 100, SwfContentType::TimelineAnimation,
       ConversionMode::Compile},
      {"one sprite", with([](SwfStats& s) { s.sprite_count = 1; }), 100, SwfContentType::TimelineAnimation,
       ConversionMode::Compile},
      {"5 DoActions", with([](SwfStats& s) { s.do_action_count = 5; }), 95, SwfContentType::Courseware,
       ConversionMode::Compile},
      {"6 DoActions", with([](SwfStats& s) { s.do_action_count = 6; }), 95, SwfContentType::Courseware,
       ConversionMode::Compatibility},
      {"10 complex DoActions", with([](SwfStats& s) { s.do_action_count = 10, s.has_clip_actions = true; }), 95,
       SwfContentType::Courseware, ConversionMode::Compatibility},
      {"11 complex DoActions", with([](SwfStats& s) { s.do_action_count = 11, s.has_clip_actions = true; }), 75,
       SwfContentType::Game, ConversionMode::Compatibility},
      {"11 plain DoActions", with([](SwfStats& s) { s.do_action_count = 11; }), 100, SwfContentType::Courseware,
       ConversionMode::Compatibility},
      {"complex flag from ABC alone", with([](SwfStats& s) { s.has_clip_actions = true; }), 100,
       SwfContentType::StaticBanner, ConversionMode::Compatibility},
      {"DoABC", with([](SwfStats& s) { s.do_abc_count = 1; }), 70, SwfContentType::Game, ConversionMode::Compatibility},
      {"button", with([](SwfStats& s) { s.button_count = 2; }), 97, SwfContentType::Courseware,
       ConversionMode::Compile},
      {"sound", with([](SwfStats& s) { s.sound_count = 3; }), 98, SwfContentType::StaticBanner,
       ConversionMode::Compile},
      {"export assets", with([](SwfStats& s) { s.has_external_assets = true; }), 95, SwfContentType::StaticBanner,
       ConversionMode::Compile},
      {"symbol class", with([](SwfStats& s) { s.has_symbol_class = true; }), 85, SwfContentType::StaticBanner,
       ConversionMode::Compile},
      {"video without shapes beats DoABC", with([](SwfStats& s) { s.video_stream_count = 1, s.do_abc_count = 2; }), 70,
       SwfContentType::VideoBased, ConversionMode::Compatibility},
      {"video with a shape", with([](SwfStats& s) { s.video_stream_count = 1, s.shape_count = 1, s.total_frames = 9; }),
       100, SwfContentType::TimelineAnimation, ConversionMode::Compile},
      {"lowest score", with([](SwfStats& s) {
         // All deductions at once: 100 - 30 - 25 - 15 - 3 - 2 - 5 = 20. The smaller deduction for
         // basic scripts does not come on top of the one for complex scripts.
         s.do_abc_count = 1, s.has_clip_actions = true, s.do_action_count = 11, s.has_symbol_class = true;
         s.button_count = 1, s.sound_count = 1, s.has_external_assets = true;
       }),
       20, SwfContentType::Game, ConversionMode::Compatibility},
      {"lowest still convertible", with([](SwfStats& s) {
         // 100 - 30 - 25 - 15 = 30, exactly the threshold, which still counts as convertible.
         s.do_abc_count = 1, s.has_clip_actions = true, s.do_action_count = 11, s.has_symbol_class = true;
       }),
       30, SwfContentType::Game, ConversionMode::Compatibility},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto report = analysis_from_stats(row.stats);
    EXPECT_EQ(report.score, row.score);
    EXPECT_EQ(report.content_type, row.type);
    EXPECT_EQ(report.recommended_mode, row.mode);
    // No row has zero frames, so here the score alone decides.
    EXPECT_EQ(report.is_convertible, row.score >= 30);
    EXPECT_EQ(report.stats, row.stats);
  }
}

TEST(SwfAnalysisReport, FindingsInOrderWithDescriptions) {
  SwfStats s;
  // The counts 1 to 11 are each used once across these statements, so a description built from the
  // wrong counter shows up.
  s.shape_count = 3, s.bitmap_count = 2, s.text_count = 4, s.font_count = 1, s.sprite_count = 5;
  s.morph_shape_count = 6, s.has_mask = true, s.has_color_transform = true, s.has_blend_mode = true;
  s.video_stream_count = 7, s.do_action_count = 11, s.has_clip_actions = true, s.button_count = 8;
  s.sound_count = 9, s.has_external_assets = true, s.do_abc_count = 10, s.has_symbol_class = true;
  auto report = analysis_from_stats(s);
  // Features that are mere flags report a count of 1 and a text without a number; the others
  // repeat their count in the text.
  const std::vector<SwfFeature> supported = {
      {"Shape", SupportLevel::Supported, 3, "3 vector shape definitions"},
      {"Bitmap", SupportLevel::Supported, 2, "2 bitmap images"},
      {"Text", SupportLevel::Supported, 4, "4 text elements"},
      {"Font", SupportLevel::Supported, 1, "1 embedded fonts"},
      {"Sprite", SupportLevel::Supported, 5, "5 movie clips"},
      {"MorphShape", SupportLevel::Supported, 6, "6 morph shape animations"},
      {"Mask", SupportLevel::Supported, 1, "Mask/clipping layers"},
      {"ColorTransform", SupportLevel::Supported, 1, "Color transform effects"},
      {"BlendMode", SupportLevel::Supported, 1, "Blend mode effects"},
      {"VideoStream", SupportLevel::Supported, 7, "7 video streams"},
  };
  // No DoAction entry appears here: eleven complex ones are past the basic limit and are listed as
  // unsupported instead.
  const std::vector<SwfFeature> warnings = {
      {"Button", SupportLevel::Warning, 8, "8 button elements (visual only, no interaction)"},
      {"Sound", SupportLevel::Warning, 9, "9 sound elements (may not be exported)"},
      {"ExportAssets", SupportLevel::Warning, 1, "External asset references"},
  };
  const std::vector<SwfFeature> unsupported = {
      {"AVM2 (AS3)", SupportLevel::Unsupported, 10, "10 ActionScript 3 bytecode blocks"},
      {"Complex ActionScript", SupportLevel::Unsupported, 11, "11 complex AS actions (GetURL, Call, With, Function)"},
      {"SymbolClass", SupportLevel::Unsupported, 1, "AS3 class bindings (requires AVM2 runtime)"},
  };
  EXPECT_EQ(report.supported, supported);
  EXPECT_EQ(report.warnings, warnings);
  EXPECT_EQ(report.unsupported, unsupported);

  // Up to ten DoActions are a basic-script warning, complex or not; more without the complex
  // flag give no DoAction finding at all.
  for (bool complex : {false, true}) {
    // Ten is the last count that still gives the basic warning, with or without the complex flag.
    SwfStats t;
    t.has_clip_actions = complex;
    t.do_action_count = 10;
    auto ten = analysis_from_stats(t);
    // Asserted and not just expected, because the next line reads the first warning.
    ASSERT_EQ(names(ten.warnings), std::vector<std::string>{"DoAction (basic)"});
    EXPECT_EQ(ten.warnings[0].description, "10 simple ActionScript actions (Play/Stop/GotoFrame)");
    EXPECT_TRUE(ten.unsupported.empty());
  }
  SwfStats plain;
  plain.do_action_count = 11;
  // This matches the score table, where 11 plain DoActions lose no points.
  auto eleven = analysis_from_stats(plain);
  EXPECT_TRUE(eleven.warnings.empty());
  EXPECT_TRUE(eleven.unsupported.empty());
}

TEST(SwfAnalysisReport, SummaryAndDisplayNames) {
  SwfStats s;
  s.total_frames = 1, s.shape_count = 3;
  EXPECT_EQ(analysis_from_stats(s).summary,
            "SWF Type: Static Banner/Ad | Compatibility: 100% | 1 frames | 3 shapes, 0 bitmaps, 0 sprites, 0 texts "
            "| 0 AS actions");
  // The score is now 100 - 30 - 5 = 65, for the DoABC and the three basic DoActions. The summary
  // adds both kinds of script, 3 + 2 = 5 AS actions.
  s.total_frames = 240, s.bitmap_count = 2, s.sprite_count = 4, s.text_count = 5, s.do_action_count = 3;
  s.do_abc_count = 2;
  EXPECT_EQ(analysis_from_stats(s).summary,
            "SWF Type: ActionScript Game/App | Compatibility: 65% | 240 frames | 3 shapes, 2 bitmaps, 4 sprites, "
            "5 texts | 5 AS actions");

  const std::pair<SwfContentType, const char*> types[] = {
      {SwfContentType::StaticBanner, "Static Banner/Ad"},
      {SwfContentType::TimelineAnimation, "Timeline Animation"},
      {SwfContentType::Courseware, "Courseware/MG Animation"},
      {SwfContentType::Game, "ActionScript Game/App"},
      {SwfContentType::VideoBased, "Video-based SWF"},
      {SwfContentType::Unknown, "Unknown"},
  };
  for (auto [type, name] : types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fmt::format("{}", type), name);
    // A width is accepted in the format string but adds no padding, so code that lines up columns
    // has to turn the type into a string first.
    EXPECT_EQ(fmt::format("[{:>30}]", type), fmt::format("[{}]", name));  // width is ignored
  }
  // The conversion mode ignores its width in the same way.
  EXPECT_EQ(fmt::format("{:<20}|{}", ConversionMode::Compile, ConversionMode::Compatibility), "Compile|Compatibility");
}

TEST(SwfAnalysisReport, JsonFormHasSortedKeysAndWireNames) {
  SwfStats s;
  // Six frames alone would make a timeline animation, but the buttons are looked at first and make
  // it courseware, with 100 - 3 = 97 points.
  s.total_frames = 6, s.shape_count = 1, s.button_count = 2;
  // The exact text is compared because key names and value spellings are what a consumer of the
  // JSON relies on; renaming a key or an enum text breaks this test.
  auto text = analysis_to_value(analysis_from_stats(s)).dump();
  EXPECT_EQ(
      text,
      R"j({"content_type":"Courseware","is_convertible":true,"recommended_mode":"Compile","score":97,)j"
      R"j("stats":{"bitmap_count":0,"button_count":2,"do_abc_count":0,"do_action_count":0,)j"
      R"j("do_init_action_count":0,"font_count":0,"has_blend_mode":false,"has_clip_actions":false,)j"
      R"j("has_color_transform":false,"has_external_assets":false,"has_mask":false,"has_nested_sprites":false,)j"
      R"j("has_symbol_class":false,"max_sprite_depth":0,"morph_shape_count":0,"shape_count":1,)j"
      R"j("sound_count":0,"sprite_count":0,"text_count":0,"total_frames":6,"video_stream_count":0},)j"
      R"j("summary":"SWF Type: Courseware/MG Animation | Compatibility: 97% | 6 frames | 1 shapes, 0 bitmaps, )j"
      R"j(0 sprites, 0 texts | 0 AS actions",)j"
      R"j("supported":[{"count":1,"description":"1 vector shape definitions","level":"Supported","name":"Shape"}],)j"
      R"j("unsupported":[],)j"
      R"j("warnings":[{"count":2,"description":"2 button elements (visual only, no interaction)",)j"
      R"j("level":"Warning","name":"Button"}]})j");

  auto empty = analysis_to_value(analysis_from_stats(SwfStats{}));
  // An empty list must be written as [] and not as null or left out.
  EXPECT_EQ(empty["supported"], nlohmann::json::array());
  // A field added to or dropped from the JSON statistics changes this number, so it has to be
  // updated together with the expected text above.
  EXPECT_EQ(empty["stats"].size(), 21u);
  EXPECT_EQ(empty["content_type"], "StaticBanner");
}

}  // namespace
}  // namespace kestrel
