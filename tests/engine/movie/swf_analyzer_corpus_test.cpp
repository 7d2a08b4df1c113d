// The probe and the analyser over every movie of the shared corpus, checked against the facts
// an independent scanner read from the same bytes (MANIFEST.json).

#include "engine/movie/swf_analyzer.h"
#include "engine/movie/swf_header_probe.h"
#include "support/corpus.h"
#include "support/paths.h"
#include "swf/swf.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace kestrel {
namespace {

// The tag histogram of a movie, less a last tag that runs past the end of the data: the
// reader drops that one (note "tag-overruns-body:NAME@OFFSET(...)").
std::map<std::string, std::uint64_t> histogram(const nlohmann::json& entry) {
  std::map<std::string, std::uint64_t> tags;
  // The manifest may hold something other than an object here, and the histogram then stays empty.
  if (entry["tags"].is_object()) {
    for (auto& [name, count] : entry["tags"].items()) tags[name] = count.get<std::uint64_t>();
  }
  for (const auto& note : entry["notes"]) {
    std::string text = note.get<std::string>();
    const std::string prefix = "tag-overruns-body:";
    if (text.rfind(prefix, 0) != 0) continue;
    // Takes the name between the prefix and the @. For "tag-overruns-body:DoAction@120(...)" the
    // prefix is 18 characters and the @ stands at 26, so 8 characters are cut out: DoAction.
    std::string name = text.substr(prefix.size(), text.find('@') - prefix.size());
    // Indexing adds a missing name with a count of 0, which does not alter any sum. The test for
    // more than 0 keeps the unsigned count from wrapping round.
    if (tags[name] > 0) tags[name] -= 1;
  }
  return tags;
}

// Names the movie does not contain add nothing, so callers can list every variant of a tag.
std::uint64_t sum(const std::map<std::string, std::uint64_t>& tags, std::initializer_list<const char*> names) {
  std::uint64_t total = 0;
  for (const char* name : names) {
    if (auto it = tags.find(name); it != tags.end()) total += it->second;
  }
  return total;
}

bool is_swf(const nlohmann::json& entry) {
  // The type is tested first because the signature field need not be a string.
  return entry["sig"].is_string() && (entry["sig"] == "FWS" || entry["sig"] == "CWS" || entry["sig"] == "ZWS");
}

TEST(SwfAnalyzerCorpus, ProbeAgreesWithManifest) {
  std::size_t probed = 0;
  for (const auto& entry : test::corpus_manifest()) {
    std::string rel = entry["path"];
    SCOPED_TRACE(rel);
    // Failure is expected for exactly those entries whose signature is not one of the three known
    // ones; the size then decides which message is due, with 8 bytes as the smallest file whose
    // signature is judged.
    auto info = probe_swf(test::corpus_dir() / rel);
    if (!is_swf(entry)) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().kind(), AppError::Kind::SwfParse);
      EXPECT_EQ(info.error().message(),
                entry["size"] < 8 ? "File too small to be a valid SWF" : "Invalid SWF signature");
      continue;
    }
    ASSERT_TRUE(info) << info.error().display();
    ++probed;
    auto tags = histogram(entry);
    const auto& rect = entry["rect_twips"];
    EXPECT_EQ(info->version, entry["version"].get<int>());
    // The rectangle is stored as left, right, top, bottom in twips, 20 to a pixel: 0 to 2000 gives
    // 100. The subtraction is done in 64 bits so that extreme edges cannot overflow.
    EXPECT_EQ(info->width, (rect[1].get<std::int64_t>() - rect[0].get<std::int64_t>()) / 20);
    EXPECT_EQ(info->height, (rect[3].get<std::int64_t>() - rect[2].get<std::int64_t>()) / 20);
    EXPECT_EQ(info->fps, entry["rate"].get<double>());
    EXPECT_EQ(info->total_frames, entry["frame_count"].get<std::uint32_t>());
    // SoundStreamHead2 counts as audio for the probe, although the analyser's sound count below
    // leaves it out.
    EXPECT_EQ(info->has_audio, sum(tags, {"DefineSound", "SoundStreamHead", "SoundStreamHead2"}) > 0);
    EXPECT_EQ(info->file_size, entry["size"].get<std::uint64_t>());
    EXPECT_EQ(info->file_name, std::filesystem::path(rel).filename().string());
  }
  // Without a lower limit the test would pass on an empty or badly reduced corpus, having checked
  // nothing.
  EXPECT_GT(probed, 50u);
}

TEST(SwfAnalyzerCorpus, AnalyserCountsAgreeWithTagHistogram) {
  for (const auto& entry : test::corpus_manifest()) {
    std::string rel = entry["path"];
    SCOPED_TRACE(rel);
    auto report = analyze_swf_file(test::corpus_dir() / rel);
    if (!is_swf(entry)) {
      ASSERT_FALSE(report);
      // The analyser reports files that are too small and files with a wrong signature under the
      // same prefix, while the probe has a message for each.
      EXPECT_TRUE(report.error().message().starts_with("SWF decompression failed: ")) << report.error().display();
      continue;
    }
    ASSERT_TRUE(report) << report.error().display();
    auto tags = histogram(entry);
    const SwfStats& s = report->stats;
    EXPECT_EQ(s.total_frames, entry["frame_count"].get<std::uint64_t>());
    // Shapes inside sprites are counted as well, which the manifest lists under names starting
    // with "sprite:". The same holds for DoAction and DoABC below, but not for bitmaps, texts or
    // fonts.
    EXPECT_EQ(s.shape_count,
              sum(tags, {"DefineShape", "DefineShape2", "DefineShape3", "DefineShape4", "sprite:DefineShape",
                         "sprite:DefineShape2", "sprite:DefineShape3", "sprite:DefineShape4"}));
    // Bitmap fills of top-level shapes add to the bitmap tags.
    std::uint64_t bitmap_tags = sum(tags, {"DefineBits", "DefineBitsJPEG2", "DefineBitsJPEG3", "DefineBitsJPEG4",
                                           "DefineBitsLossless", "DefineBitsLossless2"});
    // The histogram knows nothing of fills, so equality can be demanded just where there are no
    // shapes; otherwise the tag count is a lower bound.
    if (s.shape_count == 0) EXPECT_EQ(s.bitmap_count, bitmap_tags);
    else EXPECT_GE(s.bitmap_count, bitmap_tags);
    EXPECT_EQ(s.sprite_count, sum(tags, {"DefineSprite"}));
    EXPECT_EQ(s.text_count, sum(tags, {"DefineText", "DefineText2", "DefineEditText"}));
    EXPECT_EQ(s.font_count, sum(tags, {"DefineFont", "DefineFont2", "DefineFont3", "DefineFont4"}));
    EXPECT_EQ(s.morph_shape_count, sum(tags, {"DefineMorphShape", "DefineMorphShape2"}));
    EXPECT_EQ(s.button_count, sum(tags, {"DefineButton", "DefineButton2"}));
    EXPECT_EQ(s.video_stream_count, sum(tags, {"DefineVideoStream"}));
    EXPECT_EQ(s.sound_count, sum(tags, {"DefineSound", "SoundStreamHead", "SoundStreamBlock"}));
    EXPECT_EQ(s.do_action_count, sum(tags, {"DoAction", "sprite:DoAction"}));
    // Both DoABC tag codes go into one count.
    EXPECT_EQ(s.do_abc_count, sum(tags, {"DoABC", "DoABC(old)", "sprite:DoABC", "sprite:DoABC(old)"}));
    EXPECT_EQ(s.do_init_action_count, sum(tags, {"DoInitAction"}));
    EXPECT_EQ(s.has_external_assets, sum(tags, {"ExportAssets"}) > 0);
    EXPECT_EQ(s.has_symbol_class, sum(tags, {"SymbolClass"}) > 0);
    // The histogram does not say how deep sprites are nested, so the depth is checked only when no
    // sprite holds another.
    if (sum(tags, {"sprite:DefineSprite"}) == 0) {
      EXPECT_EQ(s.max_sprite_depth, 0u);
    }
    // A movie with no frame or no stage has nothing to convert, whatever its score.
    const auto& rect = entry["rect_twips"];
    // The stage size comes from the reader's own header type, so this uses the same rounding to
    // pixels as the rest of the program.
    swf::Header stage;
    stage.frame_size = {rect[0].get<std::int32_t>(), rect[1].get<std::int32_t>(), rect[2].get<std::int32_t>(),
                        rect[3].get<std::int32_t>()};
    const bool has_stage = stage.stage_width() > 0 && stage.stage_height() > 0;
    EXPECT_EQ(report->is_convertible, report->score >= 30 && s.total_frames > 0 && has_stage);
  }
}

}  // namespace
}  // namespace kestrel
