/*
 * Checks the movie analyser from its smallest part up to whole files. Hand-made tags go through
 * collect_swf_stats, and its statistics partly on through analysis_from_stats, to pin down what is
 * counted and where the limits lie. Later tests let SwfBuilder write complete movies and feed the
 * bytes to analyze_swf_data, which also brings in the header, the compression, the log and the
 * cut-short check. The last test covers input that cannot be read at all. The small helpers at the
 * top build single tags, and most tables are made from them.
 */
#include "engine/movie/swf_analyzer.h"

#include "base/log.h"
#include "support/paths.h"
#include "support/swf_builder.h"
#include "swf/swf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace kestrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Tags = std::vector<swf::Tag>;

// A tag the analyser only counts by its code.
swf::Tag counted(std::uint16_t code) { return swf::UnknownTag{code, {}}; }

swf::Tag do_action(Bytes actions) { return swf::DoAction{12, std::move(actions)}; }

// The content of the bytecode is filler, since just its size matters here. Code 82 also gets flags
// and a name, while the other code used, 72, carries bytecode alone.
swf::Tag do_abc(std::uint16_t code, std::size_t abc_bytes) {
  swf::DoAbc abc;
  abc.code = code;
  if (code == 82) abc.flags = 1, abc.name = "frame1";
  abc.abc.assign(abc_bytes, 0x10);
  return abc;
}

// Takes a plain list of tags, so calls can be nested to build sprites within sprites.
swf::Tag sprite(Tags inner) {
  swf::DefineSprite s;
  s.id = 1;
  s.tags = std::move(inner);
  return s;
}

// The code can be changed to stand for another shape version while the fills remain readable to
// the analyser, which the raw counted tags do not allow.
swf::Tag shape(std::vector<swf::FillType> fills, std::uint16_t code = 2) {
  swf::DefineShape s;
  s.code = code;
  for (auto type : fills) {
    swf::FillStyle fill;
    fill.type = type;
    s.shape.styles.fill_styles.push_back(fill);
  }
  return s;
}

// Parentheses select the constructor that makes n copies of the tag.
Tags repeat(std::size_t n, const swf::Tag& tag) { return Tags(n, tag); }

// Codes from 0x80 up are followed by a two-byte length, low byte first, and that much data. In 96
// 02 00 81 81 07 the length is 2, so both 81 bytes are skipped as data and the walk goes on at 07,
// which is not complex. A length that reaches past the end stops the walk with what was found so
// far.
TEST(SwfAnalyzer, ComplexActionWalk) {
  struct Row {
    const char* what;
    Bytes actions;
    bool complex;
  } rows[] = {
      {"empty", {}, false},
      {"play, stop, end", {0x06, 0x07, 0x00}, false},
      {"GotoFrame", {0x81, 0x02, 0x00, 0x05, 0x00}, true},
      {"each complex code", {0x9E}, true},
      {"GetURL", {0x83, 0x00, 0x00}, true},
      {"With", {0x94, 0x00, 0x00}, true},
      {"GetURL2", {0x9A, 0x01, 0x00, 0x00}, true},
      {"If", {0x9D, 0x02, 0x00, 0x00, 0x00}, true},
      {"DefineFunction and DefineFunction2 are not complex", {0x9B, 0x00, 0x00, 0x8E, 0x00, 0x00}, false},
      {"a complex code inside a long action's data is skipped", {0x96, 0x02, 0x00, 0x81, 0x81, 0x07}, false},
      {"the walk goes on after ActionEnd", {0x00, 0x07, 0x9E}, true},
      {"a long action cut before its length ends the walk", {0x07, 0x96}, false},
      {"only one length byte left", {0x96, 0x05}, false},
      {"a length past the end ends the walk", {0x96, 0xFF, 0xFF, 0x81}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // An exact-size copy, so that the sanitizer sees any read past the bytes.
    auto exact = std::make_unique<std::uint8_t[]>(row.actions.size() + 1);
    std::copy(row.actions.begin(), row.actions.end(), exact.get());
    // The length passed is that of the row, so the walk must take its end from the size and not
    // from a closing zero byte.
    EXPECT_EQ(has_complex_actions({exact.get(), row.actions.size()}), row.complex);
  }
}

TEST(SwfAnalyzer, TagCountsByCode) {
  // Kept as laid out, a row per case or group, so that it reads as a table.
  // clang-format off
  Tags tags = {
      shape({swf::FillType::RepeatingBitmap, swf::FillType::Solid, swf::FillType::NonSmoothedClippedBitmap}, 32),
      counted(22), counted(83),
      counted(6), counted(21), counted(35), counted(90), counted(20), counted(36),
      counted(11), counted(33), counted(37),
      counted(10), counted(48), counted(75), counted(91),
      counted(46), counted(84),
      counted(7), counted(34),
      counted(60),
      counted(14), counted(18), counted(19), counted(45), counted(15),
      counted(59), counted(59),
      counted(1), counted(0),
  };
  // clang-format on
  auto s = collect_swf_stats(tags, 7);
  // One real shape with code 32 plus the bare codes 22 and 83.
  EXPECT_EQ(s.shape_count, 3u);
  EXPECT_EQ(s.bitmap_count, 6u + 2u);  // six bitmap tags and two bitmap fills
  // Codes 11, 33 and 37; the four fonts that follow are 10, 48, 75 and 91.
  EXPECT_EQ(s.text_count, 3u);
  EXPECT_EQ(s.font_count, 4u);
  EXPECT_EQ(s.morph_shape_count, 2u);
  EXPECT_EQ(s.button_count, 2u);
  EXPECT_EQ(s.video_stream_count, 1u);
  EXPECT_EQ(s.sound_count, 3u);  // SoundStreamHead2 and StartSound do not count
  EXPECT_EQ(s.do_init_action_count, 2u);
  // The frame count is the argument passed in. The single ShowFrame in the list, code 1, does not
  // change it.
  EXPECT_EQ(s.total_frames, 7u);
  // Counts cannot be negative, so a sum of 0 shows that each of the three is 0.
  EXPECT_EQ(s.do_action_count + s.do_abc_count + s.sprite_count, 0u);
  EXPECT_FALSE(s.has_mask || s.has_color_transform || s.has_blend_mode || s.has_clip_actions);
  EXPECT_FALSE(s.has_external_assets || s.has_symbol_class);
}

TEST(SwfAnalyzer, PlacementAndAssetFlags) {
  // Each of the three placements sets one optional field, and the mere presence of that field is
  // what raises the flag.
  swf::PlaceObject clip;
  clip.clip_depth = 3;
  swf::PlaceObject tinted;
  tinted.color_transform = swf::CxForm{};
  swf::PlaceObject blended;
  blended.code = 70, blended.version = 3, blended.blend_mode = 0;  // Normal counts too
  struct Row {
    const char* what;
    swf::Tag tag;
    // A pointer to a member lets the table name the flag that a row expects to be set.
    bool SwfStats::*flag;
  } rows[] = {
      {"clip depth", clip, &SwfStats::has_mask},
      {"colour transform", tinted, &SwfStats::has_color_transform},
      {"blend mode", blended, &SwfStats::has_blend_mode},
      {"ExportAssets", counted(56), &SwfStats::has_external_assets},
      {"SymbolClass", counted(76), &SwfStats::has_symbol_class},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto s = collect_swf_stats(Tags{row.tag}, 1);
    SwfStats expected;
    expected.total_frames = 1;
    // The member access binds tighter than the pointer-to-member operator, so this sets the flag
    // that row.flag points to.
    expected.*row.flag = true;
    // Comparing the whole statistics also catches a tag that raises a second flag or adds to a
    // count.
    EXPECT_EQ(s, expected);
  }
  // A placement without a clip depth must not be taken for a mask.
  EXPECT_EQ(collect_swf_stats(Tags{swf::PlaceObject{}}, 1).has_mask, false);
}

// Three limits meet in this table. From one to ten DoActions the basic warning costs 5 points,
// more than five force Compatibility, and more than ten count as complex script if a complex
// action was seen. One GotoFrame is enough for Compatibility, yet it still scores 95.
TEST(SwfAnalyzer, ScriptThresholds) {
  // Play and stop, neither of them complex.
  const Bytes basic = {0x06, 0x07};
  // GotoFrame with two bytes of data; the code 0x81 is one of the complex ones.
  const Bytes goto_frame = {0x81, 0x02, 0x00, 0x01, 0x00};
  struct Row {
    const char* what;
    Tags tags;
    int score;
    SwfContentType type;
    ConversionMode mode;
    std::vector<std::string> warnings, unsupported;
    // Kept as laid out, a row per case or group, so that it reads as a table.
    // clang-format off
  } rows[] = {
      {"4 basic DoActions", repeat(4, do_action(basic)), 95, SwfContentType::Courseware, ConversionMode::Compile,
       {"DoAction (basic)"}, {}},
      {"5 basic DoActions", repeat(5, do_action(basic)), 95, SwfContentType::Courseware, ConversionMode::Compile,
       {"DoAction (basic)"}, {}},
      {"6 basic DoActions", repeat(6, do_action(basic)), 95, SwfContentType::Courseware,
       ConversionMode::Compatibility, {"DoAction (basic)"}, {}},
      {"one GotoFrame", repeat(1, do_action(goto_frame)), 95, SwfContentType::Courseware,
       ConversionMode::Compatibility, {"DoAction (basic)"}, {}},
      {"10 GotoFrames", repeat(10, do_action(goto_frame)), 95, SwfContentType::Courseware,
       ConversionMode::Compatibility, {"DoAction (basic)"}, {}},
      {"11 GotoFrames", repeat(11, do_action(goto_frame)), 75, SwfContentType::Game,
       ConversionMode::Compatibility, {}, {"Complex ActionScript"}},
      {"11 basic DoActions", repeat(11, do_action(basic)), 100, SwfContentType::Courseware,
       ConversionMode::Compatibility, {}, {}},
      {"ABC of 1000 bytes", {do_abc(82, 1000)}, 70, SwfContentType::Game, ConversionMode::Compatibility, {},
       {"AVM2 (AS3)"}},
      {"ABC of 1001 bytes", {do_abc(72, 1001)}, 70, SwfContentType::Game, ConversionMode::Compatibility, {},
       {"AVM2 (AS3)"}},
      {"script only inside a sprite", {sprite(repeat(11, do_action(goto_frame)))}, 100,
       SwfContentType::Courseware, ConversionMode::Compatibility, {}, {}},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Runs both stages together, so a row covers the way from the tag bytes through the complex
    // flag to the finished report.
    auto report = analysis_from_stats(collect_swf_stats(row.tags, 1));
    EXPECT_EQ(report.score, row.score);
    EXPECT_EQ(report.content_type, row.type);
    EXPECT_EQ(report.recommended_mode, row.mode);
    std::vector<std::string> warnings, unsupported;
    for (const auto& f : report.warnings) warnings.push_back(f.name);
    for (const auto& f : report.unsupported) unsupported.push_back(f.name);
    // Compared as lists, so a finding that should not be there fails the row too.
    EXPECT_EQ(warnings, row.warnings);
    EXPECT_EQ(unsupported, row.unsupported);
  }
  // Bytecode has to be larger than 1000 bytes to set the flag. The table above cannot show this,
  // because any DoABC already forces Compatibility and costs the same 30 points.
  EXPECT_FALSE(collect_swf_stats(Tags{do_abc(82, 1000)}, 1).has_clip_actions);
  EXPECT_TRUE(collect_swf_stats(Tags{do_abc(82, 1001)}, 1).has_clip_actions);
  EXPECT_TRUE(collect_swf_stats(Tags{do_abc(72, 1001)}, 1).has_clip_actions);
  // Inside a sprite, a big DoABC counts but does not mark the movie complex.
  auto inside = collect_swf_stats(Tags{sprite({do_abc(82, 5000)})}, 1);
  EXPECT_EQ(inside.do_abc_count, 1u);
  EXPECT_FALSE(inside.has_clip_actions);
}

TEST(SwfAnalyzer, SpriteScanCountsDirectChildrenAndDepth) {
  // Within a sprite the shapes, the DoAction and the DoABC are counted, while the bitmap (code 6)
  // and the text (code 11) are not.
  Tags inner = {shape({}), counted(22), do_action({0x07}), do_abc(72, 10), counted(6), counted(11)};
  Tags deeper = {sprite({shape({})})};
  // The first sprite has no sprite inside. The second holds a sprite that holds another, with a
  // shape at the bottom, which gives the depth of 2 expected below.
  Tags tags = {sprite(inner), sprite({sprite(deeper)})};
  auto s = collect_swf_stats(tags, 1);
  EXPECT_EQ(s.sprite_count, 2u);  // top-level sprites only
  EXPECT_EQ(s.shape_count, 2u);   // the shape two levels down is not counted
  // The DoAction comes from a direct child of a top-level sprite, as does the DoABC.
  EXPECT_EQ(s.do_action_count, 1u);
  EXPECT_EQ(s.do_abc_count, 1u);
  EXPECT_EQ(s.bitmap_count + s.text_count, 0u);
  EXPECT_EQ(s.max_sprite_depth, 2u);
  EXPECT_TRUE(s.has_nested_sprites);

  // Depth counts the sprite levels below a top-level sprite, so one that holds none has depth 0.
  // The nested flag starts at depth 2, not at the first inner sprite.
  struct Row {
    Tags tags;
    std::uint64_t depth;
    bool nested;
  } rows[] = {
      {{sprite({})}, 0, false},
      {{sprite({sprite({})})}, 1, false},
      {{sprite({sprite({sprite({})})})}, 2, true},
      {{sprite({sprite({}), sprite({sprite({sprite({})})}), sprite({})})}, 3, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.depth);
    auto stats = collect_swf_stats(row.tags, 1);
    // In the last row the deepest branch stands between two shallow ones, so the walk must take
    // the largest depth of all siblings and not that of the first or the last.
    EXPECT_EQ(stats.max_sprite_depth, row.depth);
    EXPECT_EQ(stats.has_nested_sprites, row.nested);
    // Any sprite makes the movie a timeline animation when it has neither scripts, buttons nor
    // video, even an empty one.
    EXPECT_EQ(analysis_from_stats(stats).content_type, SwfContentType::TimelineAnimation);
    // The same tags written out and read back: a read list parses each tag as it is reached,
    // and the walk down nested sprites must not outlive what it parsed.
    test::SwfBuilder movie;
    for (const auto& tag : row.tags) movie.add(tag);
    const swf::ParseResult read = swf::parse_tags(movie.body(), 10);
    // The depth from the parsed list must equal the one from the list built in memory.
    EXPECT_EQ(collect_swf_stats(read.tags, 1).max_sprite_depth, row.depth);
  }
}

TEST(SwfAnalyzer, NestedSpriteDepthStopsAtTheReadersLimit) {
  // A chain far deeper than the reader ever delivers, built in memory.
  swf::DefineSprite chain;
  for (int i = 0; i < 200; ++i) {
    swf::DefineSprite outer;
    // The chain so far moves into the new sprite, which then becomes the chain, so every turn adds
    // one level and no copy of the growing tree is made.
    outer.tags.push_back(std::move(chain));
    chain = std::move(outer);
  }
  // The 200 levels are cut off at the limit, which bounds how far the walk descends whatever list
  // it is given.
  EXPECT_EQ(nested_sprite_depth(chain), static_cast<std::uint64_t>(swf::kMaxSpriteDepth));
}

TEST(SwfAnalyzer, AnalysesAMovieFromItsBytes) {
  test::SwfBuilder movie;
  // Ids 1 to 3 give three separate shapes, the 3 expected in the statistics, the finding and the
  // summary.
  for (std::uint16_t id = 1; id <= 3; ++id) movie.add(test::rect_shape(id, {0, 100, 0, 100}, {0, 0, 255, 255}));
  movie.show_frame().end();

  // The capture has to exist before the analysis runs, since the log line is written during the
  // call.
  log::Capture capture;
  auto report = analyze_swf_data(movie.cws());
  ASSERT_TRUE(report) << report.error().display();
  SwfStats stats;
  stats.shape_count = 3, stats.total_frames = 1;
  // Whole statistics again: the show-frame and end tags must leave no trace in any counter.
  EXPECT_EQ(report->stats, stats);
  EXPECT_EQ(report->supported,
            (std::vector<SwfFeature>{{"Shape", SupportLevel::Supported, 3, "3 vector shape definitions"}}));
  EXPECT_TRUE(report->warnings.empty());
  EXPECT_TRUE(report->unsupported.empty());
  EXPECT_EQ(report->score, 100);
  EXPECT_EQ(report->content_type, SwfContentType::StaticBanner);
  EXPECT_EQ(report->recommended_mode, ConversionMode::Compile);
  EXPECT_TRUE(report->is_convertible);
  EXPECT_EQ(report->summary,
            "SWF Type: Static Banner/Ad | Compatibility: 100% | 1 frames | 3 shapes, 0 bitmaps, 0 sprites, 0 texts | "
            "0 AS actions");
  auto logged = capture.find(log::Level::Info, "[SwfAnalyzer] Analysis complete: ");
  // Exactly one line per analysis, which also makes reading the first entry below valid.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, log::targets::kSwfAnalyzer);
  EXPECT_EQ(logged[0].message,
            "[SwfAnalyzer] Analysis complete: score=100%, type=Static Banner/Ad, mode=Compile, convertible=true");

  // The header's frame count decides, not the ShowFrame tags.
  for (auto [frames, type] : {std::pair{5, SwfContentType::StaticBanner}, {6, SwfContentType::TimelineAnimation}}) {
    SCOPED_TRACE(frames);
    // Works on a copy of the builder, so the movie keeps its own header. Its tags hold one
    // ShowFrame in both runs, and just the declared count of 5 or 6 differs.
    auto again = analyze_swf_data(test::SwfBuilder(movie).frame_count(frames).zws());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->content_type, type);
  }
}

// Regression: a movie with no frame and a 0x0 stage scored 100 and was offered as Recommended,
// though every conversion of it fails for want of video frames.
TEST(SwfAnalyzer, AMovieWithoutFramesOrStageIsNotConvertible) {
  struct Row {
    std::uint16_t frames;
    // In twips, so 4000 by 3000 is 200 by 150 pixels, and a height of 19 is less than one pixel
    // and rounds down to 0.
    swf::Rect stage;
    std::string reason;  // empty: convertible
  } rows[] = {
      {0, {0, 0, 0, 0}, "the movie has no frames and the stage is 0x0 pixels"},
      {0, {0, 4000, 0, 3000}, "the movie has no frames"},
      {1, {0, 0, 0, 0}, "the stage is 0x0 pixels"},
      {1, {0, 4000, 0, 19}, "the stage is 200x0 pixels"},
      {1, {0, 4000, 0, 3000}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    auto report = analyze_swf_data(test::SwfBuilder().stage(row.stage).frame_count(row.frames).end().fws());
    // Such a movie is still analysed and reported; it is the convertible flag that tells the user,
    // not an error.
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->is_convertible, row.reason.empty());
    // The frame reason comes before the stage reason, joined by "and". For a convertible movie the
    // summary has to end right after the script count.
    const std::string suffix = row.reason.empty() ? " AS actions" : " AS actions | Not convertible: " + row.reason;
    EXPECT_TRUE(report->summary.ends_with(suffix)) << report->summary;
  }
}

// Regression: a movie cut short was rated 100 % ("Recommended") and converted to a blank video
// shown Completed; the reader knew the file held fewer bytes than its header declares. In each
// stored form, the cut file carries a warning naming the cut, scores below the 70 at which a
// movie is recommended (while staying convertible), ends its summary (the row's tooltip) with
// the cut and logs it at warn; the whole file has none of it.
TEST(SwfAnalyzer, AMovieCutShortIsFlaggedBelowRecommended) {
  test::SwfBuilder movie;
  for (std::uint16_t id = 1; id <= 40; ++id) {
    // Size and colour change with the id, so the shapes are not copies of each other. The largest
    // colour value is 40 * 5 = 200, which fits in a byte.
    movie.add(test::rect_shape(id, {0, 100 * id, 0, 37 * id}, {static_cast<std::uint8_t>(id * 5), 0, 255, 255}));
    movie.add(test::place(id, id)).show_frame();
  }
  movie.end();
  const struct Row {
    const char* form;
    Bytes whole;
    std::string cut_text;  // how the reader's warning starts
  } rows[] = {
      {"FWS", movie.fws(), "file holds "},
      {"CWS", movie.cws(), "zlib stream ended after "},
      {"ZWS", movie.zws(), "LZMA stream ended after "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    // A new capture for each row, so the warnings of one stored form are not counted for the next.
    log::Capture capture;
    auto whole = analyze_swf_data(row.whole);
    // The uncut file is checked first: if it already had a warning or a lower score, the checks on
    // the cut one would prove nothing.
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->score, 100);
    EXPECT_TRUE(whole->warnings.empty());
    EXPECT_EQ(whole->summary.find("Cut short"), std::string::npos);
    EXPECT_EQ(capture.count(log::Level::Warn, "cut short"), 0u);

    // Half of the stored bytes, so for the two compressed forms the cut falls inside the
    // compressed stream.
    const Bytes cut(row.whole.begin(), row.whole.begin() + static_cast<std::ptrdiff_t>(row.whole.size() / 2));
    auto report = analyze_swf_data(cut);
    ASSERT_TRUE(report) << report.error().display();
    // Asserted because the next line keeps a reference to the first warning.
    ASSERT_EQ(report->warnings.size(), 1u);
    const SwfFeature& flag = report->warnings[0];
    EXPECT_EQ(flag.name, kCutShortFinding);
    EXPECT_EQ(flag.level, SupportLevel::Warning);
    EXPECT_EQ(flag.count, 1u);
    const std::string prefix = "The file is cut short: ";
    ASSERT_TRUE(flag.description.starts_with(prefix + row.cut_text)) << flag.description;
    // The part after the prefix is kept and compared with the summary and the log line below, so
    // all three must give the same text.
    const std::string cut_text = flag.description.substr(prefix.size());
    // The declared length covers the whole file, including the 8 bytes before the part that gets
    // compressed, hence the added 8. Either wording of the reader is accepted.
    EXPECT_TRUE(cut_text.ends_with(fmt::format("of {} declared bytes", movie.uncompressed().size() + 8)) ||
                cut_text.ends_with(fmt::format("of {} bytes", movie.uncompressed().size() + 8)))
        << cut_text;
    // The penalty is the only deduction here. The summary check below fixes the result at 60, so
    // the penalty has to be 40.
    EXPECT_EQ(report->score, 100 - kCutShortPenalty);
    EXPECT_LT(report->score, 70) << "below Recommended";
    EXPECT_TRUE(report->is_convertible) << "still worth a try";
    EXPECT_TRUE(report->summary.ends_with(" AS actions | Cut short: " + cut_text)) << report->summary;
    EXPECT_NE(report->summary.find("Compatibility: 60%"), std::string::npos) << report->summary;
    const auto warned = capture.find(log::Level::Warn, "[SwfAnalyzer] Movie is cut short: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "[SwfAnalyzer] Movie is cut short: " + cut_text);
  }
}

// The penalty never takes the score below 0, and a movie already only worth a try stays
// convertible down to the usual threshold.
TEST(SwfAnalyzer, TheCutShortPenaltyIsBounded) {
  SwfStats abc;
  abc.do_abc_count = 1;
  // 100 - 30 for the DoABC - 40 for the cut = 30, still on the convertible side of the threshold.
  EXPECT_EQ(analysis_from_stats(abc, "file holds 9 of 99 declared bytes").score, 30);
  SwfStats worst = abc;
  // Without a lower bound this would be 100 - 30 - 25 - 15 - 40 = -10.
  worst.do_action_count = 11, worst.has_clip_actions = true, worst.has_symbol_class = true;
  const SwfAnalysis report = analysis_from_stats(worst, "file holds 9 of 99 declared bytes");
  EXPECT_EQ(report.score, 0);
  EXPECT_FALSE(report.is_convertible);
}

TEST(SwfAnalyzer, ScriptTagsFromTheirBytes) {
  // The 1000-byte rule measures the ABC bytecode, not the flags and name before it.
  for (auto [abc_bytes, complex] : {std::pair{std::size_t{1000}, false}, {std::size_t{1001}, true}}) {
    SCOPED_TRACE(abc_bytes);
    // The builder writes code 82 with its flags and the name "frame1". If they were measured too,
    // the movie with 1000 bytes would go over the limit and the first pair would fail.
    auto report = analyze_swf_data(test::SwfBuilder().add(do_abc(82, abc_bytes)).show_frame().fws());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->stats.do_abc_count, 1u);
    EXPECT_EQ(report->stats.has_clip_actions, complex);
  }
  test::SwfBuilder eleven;
  // Each DoAction is a GotoFrame followed by an end action, and eleven are one more than the basic
  // limit allows.
  for (int i = 0; i < 11; ++i) eleven.add(do_action({0x81, 0x02, 0x00, 0x01, 0x00, 0x00})).show_frame();
  auto report = analyze_swf_data(eleven.cws());
  ASSERT_TRUE(report) << report.error().display();
  // 100 - 25 for complex script; no basic warning is added to it.
  EXPECT_EQ(report->score, 75);
  EXPECT_EQ(report->content_type, SwfContentType::Game);
  ASSERT_EQ(report->unsupported.size(), 1u);
  EXPECT_EQ(report->unsupported[0].description, "11 complex AS actions (GetURL, Call, With, Function)");
}

TEST(SwfAnalyzer, FailuresAreTexts) {
  auto empty = analyze_swf_data({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), AppError::Kind::SwfParse);
  EXPECT_TRUE(empty.error().message().starts_with("SWF decompression failed: ")) << empty.error().display();
  // The prefix alone is not enough: the reader's reason must follow it.
  EXPECT_GT(empty.error().message().size(), std::string_view("SWF decompression failed: ").size());

  test::TempDir dir;
  EXPECT_EQ(analyze_swf_file(dir.path() / "missing.swf").error().message(),
            "Failed to read file: No such file or directory (os error 2)");
  const auto fifo = dir.path() / "pipe.swf";
  // Opening a pipe that nobody writes to would normally block, so the test would hang and not fail
  // if the file kind were not checked before reading.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(analyze_swf_file(fifo).error().message(), "Failed to read file: not a regular file")
      << "refused, not waited on";
  const auto text = dir.path() / "notes.swf";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // analyser opens the file.
  std::ofstream(text) << "Not a movie";
  EXPECT_EQ(analyze_swf_file(text).error().message(), "SWF decompression failed: not an SWF file (bad signature)");
}

}  // namespace
}  // namespace kestrel
