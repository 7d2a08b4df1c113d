/*
 * Parsed tags and cut frames are turned into log text here, with no effect on the movie itself.
 * There are two levels of detail: TagStats counts tags under the short fixed names of stats_name,
 * while describe_tag spells out one tag with its main fields for the tag sequence. The frame
 * summary works on converted items instead and takes its wording from describe_frame_item.
 * Listings are written at debug level only and check that level before building strings; the
 * warning about unknown tags does not depend on that check.
 */
#include "engine/movie/movie_diagnostics.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "swf/format_codes.h"
#include "swf/tag.h"

#include <algorithm>

namespace kestrel::movie_log {

namespace {

using swf::TagCode;

// These limits bound the log for long movies; what lies beyond them is only counted in a closing
// line.
constexpr std::size_t kListedFrames = 30;
constexpr std::size_t kListedTags = 200;

// Every name is a view of a string literal, so it stays valid after the tag is gone and can serve
// as a key for counting. Types without a handler, VideoFrame among them, share "Other", even where
// describe_tag has a text of their own for them.
std::string_view stats_name(const swf::Tag& tag) {
  using V = std::string_view;
  // Version 1 takes the first name. Version 0 or one past the list gives "Other": with two names,
  // version 2 picks the second and version 3 falls out. The returned view points at the literal,
  // not into the temporary list, so it may outlive the call.
  auto by_version = [](std::uint8_t version, std::initializer_list<V> names) -> V {
    return version >= 1 && version <= names.size() ? names.begin()[version - 1] : V("Other");
  };
  return std::visit(
      Overloaded{
          [](const swf::UnknownTag& t) -> V { return t.code == TagCode::FreeCharacter ? "FreeCharacter" : "Unknown"; },
          [](const swf::ExportAssets&) -> V { return "ExportAssets"; },
          [](const swf::ShowFrame&) -> V { return "ShowFrame"; },
          [&](const swf::DefineBits& t) -> V {
            return by_version(t.version, {"DefineBits", "DefineBitsJpeg2", "DefineBitsJpeg3"});
          },
          [](const swf::DefineBitsLossless&) -> V { return "DefineBitsLossless"; },
          [&](const swf::DefineButton& t) -> V {
            return by_version(t.version, {"DefineButton", "DefineButton2"});
          },
          [](const swf::DefineEditText&) -> V { return "DefineEditText"; },
          [](const swf::DefineFont&) -> V { return "DefineFont"; },
          [](const swf::DefineFont2&) -> V { return "DefineFont2"; },
          [](const swf::DefineFont4&) -> V { return "DefineFont4"; },
          [](const swf::DefineMorphShape&) -> V { return "DefineMorphShape"; },
          [](const swf::DefineShape&) -> V { return "DefineShape"; },
          [](const swf::DefineSound&) -> V { return "DefineSound"; },
          [](const swf::DefineSprite&) -> V { return "DefineSprite"; },
          [&](const swf::DefineText& t) -> V {
            return by_version(t.version, {"DefineText", "DefineText2"});
          },
          [](const swf::DefineVideoStream&) -> V { return "DefineVideoStream"; },
          [](const swf::DoAbc& t) -> V { return t.code == TagCode::DoAbcDefine ? "DoAbc" : "DoAbc2"; },
          [](const swf::DoAction&) -> V { return "DoAction"; },
          [](const swf::DoInitAction&) -> V { return "DoInitAction"; },
          [](const swf::End&) -> V { return "End"; },
          [](const swf::Metadata&) -> V { return "Metadata"; },
          [](const swf::SetBackgroundColor&) -> V { return "SetBackgroundColor"; },
          [](const swf::SoundStreamBlock&) -> V { return "SoundStreamBlock"; },
          [&](const swf::SoundStreamHead& t) -> V { return by_version(t.version, {"SoundStreamHead"}); },
          [&](const swf::StartSound& t) -> V { return by_version(t.version, {"StartSound"}); },
          [](const swf::SymbolClass&) -> V { return "SymbolClass"; },
          [](const swf::PlaceObject&) -> V { return "PlaceObject"; },
          [](const swf::RemoveObject&) -> V { return "RemoveObject"; },
          [](const swf::FileAttributes&) -> V { return "FileAttributes"; },
          [](const swf::FrameLabel&) -> V { return "FrameLabel"; },
          [](const auto&) -> V { return "Other"; },
      },
      tag.variant());
}

// A code without a name prints as its number, so the log still shows what the tag held.
std::string sound_format_name(std::uint8_t format) {
  switch (format) {
    case swf::SoundFormat::UncompressedNativeEndian: return "UncompressedNativeEndian";
    case swf::SoundFormat::Adpcm: return "Adpcm";
    case swf::SoundFormat::Mp3: return "Mp3";
    case swf::SoundFormat::Uncompressed: return "Uncompressed";
    case swf::SoundFormat::Nellymoser16Khz: return "Nellymoser16Khz";
    case swf::SoundFormat::Nellymoser8Khz: return "Nellymoser8Khz";
    case swf::SoundFormat::Nellymoser: return "Nellymoser";
    case swf::SoundFormat::Speex: return "Speex";
    default: return fmt::format("Unknown({})", format);
  }
}

}  // namespace

std::string bitmap_format_name(std::uint8_t format, std::uint8_t color_table_size) {
  switch (format) {
    // Doubled braces print as single ones. The size is the stored value, one less than the number
    // of colours: a full table of 256 reads "ColorMapped { table_size: 255 }". The other formats
    // have no colour table, so they leave it out.
    case swf::BitmapFormat::ColorMapped: return fmt::format("ColorMapped {{ table_size: {} }}", color_table_size);
    case swf::BitmapFormat::Rgb15: return "Rgb15";
    case swf::BitmapFormat::Rgb32: return "Rgb32";
    default: return fmt::format("Unknown({})", format);
  }
}

// The tag's codec number is only named, not checked; one outside the list stays visible as
// "Unknown(200)", for example.
std::string video_codec_name(std::uint8_t codec) {
  switch (codec) {
    case swf::VideoCodecId::H263: return "H263";
    case swf::VideoCodecId::ScreenVideo: return "ScreenVideo";
    case swf::VideoCodecId::Vp6: return "Vp6";
    case swf::VideoCodecId::Vp6WithAlpha: return "Vp6WithAlpha";
    case swf::VideoCodecId::ScreenVideoV2: return "ScreenVideoV2";
    case swf::VideoCodecId::H264: return "H264";
    default: return fmt::format("Unknown({})", codec);
  }
}

void TagStats::add(const swf::Tag& tag) {
  const std::string_view name = stats_name(tag);
  ++counts_[name];
  // Compares with the exact name stats_name gives, so the two strings must change together. A
  // FreeCharacter tag also arrives as an UnknownTag but has its own name and is not recorded here.
  // Codes are stored per occurrence: the same code met three times adds three entries.
  if (name == "Unknown") unknown_codes_.push_back(tag.code());
}

void TagStats::write() const {
  if (log::enabled(log::Level::Debug)) {
    // Copied out because the lines are ordered by count, largest first, while counts_ is looked up
    // by name; the copy also leaves the member untouched in this const method.
    std::vector<std::pair<std::string_view, std::size_t>> sorted(counts_.begin(), counts_.end());
    // Stable, so that names with equal counts keep the order in which counts_ yields them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    log::debug(kTarget, "[parse_movie] === Tag Statistics ===");
    for (const auto& [name, count] : sorted) log::debug(kTarget, "  {} = {}", name, count);
  }
  // Stands outside the debug check, so unknown tags are reported even when the statistics are not.
  // The number is of tags, not of distinct codes.
  if (!unknown_codes_.empty()) {
    log::warn(kTarget, "[parse_movie] Unknown tag codes encountered: {} total", unknown_codes_.size());
  }
}

// Each handler makes a complete text from its own tag type. Those that capture do so to reach
// tag.code(), which the "Other" texts print when a type or version has no wording. The texts give
// sizes and counts in place of raw data, so a large tag still makes a short line.
std::string describe_tag(const swf::Tag& tag) {
  return std::visit(
      Overloaded{
          [](const swf::UnknownTag& t) { return fmt::format("Unknown(code={}, {} bytes)", t.code, t.data.size()); },
          [](const swf::ExportAssets& t) { return fmt::format("ExportAssets({} assets)", t.assets.size()); },
          [](const swf::ShowFrame&) { return std::string("ShowFrame"); },
          [&](const swf::DefineBits& t) {
            // Only version 3 carries an alpha plane, so only its text gives the two data sizes; a
            // version outside 1 to 3 is shown by its tag code.
            switch (t.version) {
              case 1: return fmt::format("DefineBits(id={})", t.id);
              case 2: return fmt::format("DefineBitsJpeg2(id={})", t.id);
              case 3:
                return fmt::format("DefineBitsJpeg3(id={}, data={}, alpha={})", t.id, t.image_data.size(),
                                   t.alpha_data.size());
              default: return fmt::format("Other({})", tag.code());
            }
          },
          [](const swf::DefineBitsLossless& t) {
            return fmt::format("DefineBitsLossless(id={}, {}x{}, fmt={})", t.id, t.width, t.height,
                               bitmap_format_name(t.format, t.color_table_size));
          },
          [](const swf::DefineButton& t) {
            // Version 1 alone is told apart here, and any other value reads as DefineButton2,
            // whereas stats_name counts versions past 2 as "Other".
            return fmt::format("{}(id={})", t.version == 1 ? "DefineButton" : "DefineButton2", t.id);
          },
          [](const swf::DefineEditText& t) { return fmt::format("DefineEditText(id={})", t.id); },
          [](const swf::DefineFont& t) { return fmt::format("DefineFont(id={})", t.id); },
          [](const swf::DefineFont2& t) { return fmt::format("DefineFont2(id={})", t.id); },
          [](const swf::DefineFont4& t) { return fmt::format("DefineFont4(id={})", t.id); },
          [](const swf::DefineMorphShape& t) { return fmt::format("DefineMorphShape(id={}, v={})", t.id, t.version); },
          [](const swf::DefineShape& t) {
            // Records and fills are those of the shape's opening styles and record list, counted
            // and not listed.
            return fmt::format("DefineShape(id={}, v={}, {} records, {} fills)", t.id, t.version,
                               t.shape.records.size(), t.shape.styles.fill_styles.size());
          },
          [](const swf::DefineSound& t) {
            return fmt::format("DefineSound(id={}, fmt={})", t.id, sound_format_name(t.format));
          },
          [](const swf::DefineSprite& t) { return fmt::format("DefineSprite(id={}, frames={})", t.id, t.frame_count); },
          [](const swf::DefineText& t) {
            return fmt::format("{}(id={})", t.version == 1 ? "DefineText" : "DefineText2", t.id);
          },
          [](const swf::DefineVideoStream& t) {
            return fmt::format("DefineVideoStream(id={}, {}x{}, codec={})", t.id, t.width, t.height,
                               video_codec_name(t.codec_id));
          },
          [](const swf::DoAbc& t) {
            return fmt::format("{}({} bytes)", t.code == TagCode::DoAbcDefine ? "DoAbc" : "DoAbc2", t.abc.size());
          },
          [](const swf::DoAction& t) { return fmt::format("DoAction({} bytes)", t.actions.size()); },
          [](const swf::DoInitAction& t) {
            return fmt::format("DoInitAction(id={}, {} bytes)", t.sprite_id, t.actions.size());
          },
          [](const swf::End&) { return std::string("End"); },
          [](const swf::Metadata&) { return std::string("Metadata"); },
          [&](const swf::SoundStreamHead& t) {
            // Later versions are shown by tag code, in line with stats_name, which has a name for
            // version 1 only.
            return t.version == 1 ? std::string("SoundStreamHead") : fmt::format("Other({})", tag.code());
          },
          [](const swf::SoundStreamBlock&) { return std::string("SoundStreamBlock"); },
          [](const swf::FileAttributes&) { return std::string("FileAttributes"); },
          [](const swf::SetBackgroundColor& t) {
            return fmt::format("SetBackgroundColor({}, {}, {})", t.color.r, t.color.g, t.color.b);
          },
          [](const swf::SymbolClass& t) { return fmt::format("SymbolClass({} symbols)", t.symbols.size()); },
          [](const swf::PlaceObject& t) {
            // Uses the same decision as the conversion to frame items, so the log names the action
            // that will be applied. The two character values can differ: a tag with neither move
            // flag nor character reads Place(0) but has its char shown as absent.
            const PlaceAction action = place_action_of(t);
            const bool modify = action.kind == PlaceAction::Kind::Modify;
            return fmt::format("PlaceObject({}, depth={}, char={})", describe_place_action(action), t.depth,
                               debug_optional(modify ? std::nullopt : t.character_id));
          },
          [](const swf::RemoveObject& t) {
            return fmt::format("RemoveObject(depth={}, char={})", t.depth, debug_optional(t.character_id));
          },
          [](const swf::VideoFrame& t) {
            return fmt::format("VideoFrame(stream={}, frame={}, {} bytes)", t.stream_id, t.frame_num, t.data.size());
          },
          [](const swf::FrameLabel& t) { return fmt::format("FrameLabel({:?})", utf8_lossy(t.name)); },
          [&](const auto&) { return fmt::format("Other({})", tag.code()); },
      },
      tag.variant());
}

// Writes one line per frame for the first 30, numbered from 0, then a single line for the whole
// timeline if there are more.
void write_frame_summary(std::span<const FrameItems> frames) {
  if (!log::enabled(log::Level::Debug)) return;
  for (std::size_t i = 0; i < std::min(frames.size(), kListedFrames); ++i) {
    std::vector<std::string> described;
    for (const FrameItem& item : frames[i]) {
      // A ShowFrame gives no description, so a frame that holds nothing else leaves the list empty
      // and gets the placeholder text below.
      if (auto d = describe_frame_item(item)) described.push_back(std::move(*d));
    }
    const std::string text =
        described.empty() ? std::string("<empty - no control tags>") : fmt::format("{}", fmt::join(described, ", "));
    // The count includes the ShowFrame that the list omits: a frame of one Place and its ShowFrame
    // says 2 tags and describes one.
    log::debug(kTarget, "[parse_movie] Frame {} ({} tags): {}", i, frames[i].size(), text);
  }
  if (frames.size() > kListedFrames) {
    // Counts over all frames, the listed ones included, so that it matches the total beside it: 45
    // frames with 5 empty ones among the first 30 still report those 5. A frame without any items
    // would count as empty too.
    const auto empty = std::count_if(frames.begin(), frames.end(), [](const FrameItems& items) {
      return std::all_of(items.begin(), items.end(),
                         [](const FrameItem& it) { return it.get<FrameItem::ShowFrame>(); });
    });
    log::debug(kTarget, "[parse_movie] ... {} total frames ({} empty/no-control-tag frames)", frames.size(), empty);
  }
}

void write_tag_sequence(const swf::TagList& tags) {
  if (!log::enabled(log::Level::Debug)) return;
  // The 200 in this heading is plain text and must be changed along with kListedTags.
  log::debug(kTarget, "[parse_movie] === Complete Tag Sequence (first 200 tags) ===");
  for (std::size_t i = 0; i < std::min(tags.size(), kListedTags); ++i) {
    // Indices start at 0 and are padded to four places, which keeps the descriptions aligned up to
    // the last listed tag.
    log::debug(kTarget, "  [tag {:>4}] {}", i, describe_tag(tags[i]));
  }
  // The comparison guards the unsigned subtraction, which would wrap round for a shorter list.
  // With 250 tags the line reports 50 more.
  if (tags.size() > kListedTags) log::debug(kTarget, "  ... {} more tags (truncated)", tags.size() - kListedTags);
}

}  // namespace kestrel::movie_log
