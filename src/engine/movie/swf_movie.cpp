/*
 * Turns the tags of an opened SWF into a SwfMovie: a dictionary of characters, a list of frames
 * and the collected video stream data. parse_movie feeds the top-level tags in file order to one
 * MovieBuilder, where definition tags become characters through the free functions above it and
 * control tags gather in an open frame until ShowFrame closes it. The order matters, since JPEG
 * tables and the latest decoded picture carry over from tag to tag. finish then closes the last
 * frame, settles the frame count and moves the movie out, so a builder serves one movie.
 * read_movie_document wraps the whole path from file bytes and turns exhausted memory into an
 * error.
 */
#include "engine/movie/swf_movie.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "engine/movie/bitmap_decode.h"
#include "engine/movie/html_text.h"
#include "engine/movie/movie_diagnostics.h"
#include "engine/movie/movie_open.h"
#include "swf/swf.h"
#include "swf/twips.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestrel {

namespace {

using movie_log::kTarget;

// Code points of the text, each truncated to its low 16 bits.
std::vector<std::uint16_t> low_code_units(std::u32string_view text) {
  // One code for each code point and no surrogate pairs: U+0041 stays 0x0041, while U+1F600
  // becomes 0xF600. Positions in the result therefore match positions in the text.
  std::vector<std::uint16_t> codes;
  codes.reserve(text.size());
  for (const char32_t c : text) codes.push_back(static_cast<std::uint16_t>(c));
  return codes;
}

// A font name as the tag stores it: raw bytes, often ended by a NUL.
std::string font_name(std::string_view raw) {
  if (const auto nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  return utf8_lossy(raw);
}

// Converts twips to pixels, 20 to the pixel: x_min -200 and x_max 1000 give x -10 and width 60.
// The subtraction is done in 64 bits, because edges far apart could overflow 32.
Character::Text::Bounds pixel_bounds(const swf::Rect& r) {
  return {static_cast<float>(r.x_min) / swf::kTwipsPerPixel, static_cast<float>(r.y_min) / swf::kTwipsPerPixel,
          static_cast<float>(std::int64_t{r.x_max} - r.x_min) / swf::kTwipsPerPixel,
          static_cast<float>(std::int64_t{r.y_max} - r.y_min) / swf::kTwipsPerPixel};
}

// ---- characters from definition tags, each with its debug record ----

Character shape_character(const swf::DefineShape& t) {
  log::debug(kTarget, "  [parse] DefineShape id={} version={} records={} fills={} lines={}", t.id, t.version,
             t.shape.records.size(), t.shape.styles.fill_styles.size(), t.shape.styles.line_styles.size());
  return {Character::Shape{.records = t.shape.records,
                           .fill_styles = t.shape.styles.fill_styles,
                           .line_styles = t.shape.styles.line_styles,
                           .id = t.id,
                           .non_zero_winding = t.uses_fill_winding_rule}};
}

// The start form of a morph fill style.
swf::FillStyle start_fill(const swf::MorphFillStyle& m) {
  // Takes the start half of each paired value and drops the end half. The fields are filled
  // whatever the fill type is, so a solid fill simply ends up with an empty gradient.
  swf::FillStyle f;
  f.type = m.type;
  f.color = m.start_color;
  f.matrix = m.start_matrix;
  f.gradient.spread_mode = m.spread_mode;
  f.gradient.interpolation_mode = m.interpolation_mode;
  f.gradient.focal_point = m.start_focal_point;
  for (const auto& g : m.gradient) f.gradient.records.push_back(g.start);
  f.bitmap_id = m.bitmap_id;
  return f;
}

swf::LineStyle start_line(const swf::MorphLineStyle& m) {
  swf::LineStyle l;
  l.width = m.start_width;
  l.color = m.start_color;
  l.is_line_style2 = m.is_line_style2;
  l.start_cap = m.start_cap;
  l.join = m.join;
  l.end_cap = m.end_cap;
  l.has_fill = m.has_fill;
  l.no_hscale = m.no_hscale;
  l.no_vscale = m.no_vscale;
  l.pixel_hinting = m.pixel_hinting;
  l.no_close = m.no_close;
  l.miter_limit = m.miter_limit;
  // The fill is optional in the morph style; without one, l.fill keeps its default and the colour
  // above is what the line has.
  if (m.fill) l.fill = start_fill(*m.fill);
  return l;
}

// Freezes the morph at its start: the start edges are paired with the start form of each style.
// Both style lists keep their order, because shape records refer to styles by position.
Character morph_character(const swf::DefineMorphShape& t) {
  log::debug(kTarget, "  [parse] DefineMorphShape id={} version={} (using start shape)", t.id, t.version);
  Character::Shape s;
  s.records = t.start_edges.records;
  std::ranges::transform(t.fill_styles, std::back_inserter(s.fill_styles), start_fill);
  std::ranges::transform(t.line_styles, std::back_inserter(s.line_styles), start_line);
  s.id = t.id;
  return {std::move(s)};
}

Character sprite_character(const swf::DefineSprite& t) {
  Character::Sprite s;
  s.id = t.id;
  // This is the count the tag declares, while frames holds what split_frames finds in the sprite's
  // tags. The two can differ, which is why the log line shows both.
  s.num_frames = t.frame_count;
  s.frames = split_frames(t.tags);
  log::debug(kTarget, "  [parse] DefineSprite id={} num_frames={} frame_tag_groups={}", t.id, t.frame_count,
             s.frames.size());
  return {std::move(s)};
}

// Every glyph entry where its text record puts it. Font, height and the offsets carry over from
// record to record; a record without an X offset goes on where the previous one stopped.
std::vector<Character::Text::PlacedGlyph> placed_glyphs(const swf::DefineText& t) {
  // Worked example: a record with X offset 100 and advances 200 and 150 places its glyphs at 100
  // and 300 and leaves x at 450. A following record without an X offset starts at 450, even if it
  // sets a new Y. Until a record names a font, the glyphs carry none; until one sets a colour,
  // they are opaque black.
  std::vector<Character::Text::PlacedGlyph> placed;
  std::optional<std::uint16_t> font;
  Rgba8 color{0, 0, 0, 255};
  float height = 0;
  float x = 0;
  float y = 0;
  for (const auto& record : t.records) {
    if (record.font_id) font = record.font_id;
    if (record.color) color = *record.color;
    if (record.height) height = *record.height;
    if (record.x_offset) x = *record.x_offset;
    if (record.y_offset) y = *record.y_offset;
    for (const auto& glyph : record.glyphs) {
      placed.push_back({.x = x, .y = y, .height = height, .font_id = font, .color = color});
      x += static_cast<float>(glyph.advance);
    }
  }
  return placed;
}

// The codes here are glyph indexes into the font, not characters. They are gathered in the same
// record and glyph order as placed_glyphs uses, so codes[i] and placed[i] describe the same glyph
// and the lists have equal length.
Character text_character(const swf::DefineText& t) {
  Character::Text text;
  for (const auto& record : t.records) {
    for (const auto& glyph : record.glyphs) text.codes.push_back(static_cast<std::uint16_t>(glyph.index));
  }
  text.placed = placed_glyphs(t);
  text.matrix = t.matrix;
  text.bounds = pixel_bounds(t.bounds);
  if (!t.records.empty()) {
    // These two describe the first record only; text that changes font or colour midway has the
    // exact values in `placed`.
    text.font_id = t.records.front().font_id;
    text.color = t.records.front().color.value_or(Rgba8{0, 0, 0, 255});
  } else {
    text.color = Rgba8{0, 0, 0, 255};
  }
  text.id = t.id;
  log::debug(kTarget, "  [parse] {} id={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) records={} color={} glyphs={}",
             t.version == 1 ? "DefineText" : "DefineText2", t.id, text.bounds.x, text.bounds.y, text.bounds.width,
             text.bounds.height, t.records.size(), movie_log::color_list(text.color), text.codes.size());
  return {std::move(text)};
}

// Unlike static text, the codes here are characters, which still have to be looked up in a font's
// code table. A field without initial text keeps an empty code list but still gets its bounds,
// colour and layout.
Character edit_text_character(const swf::DefineEditText& t) {
  Character::Text text;
  Character::Text::Field field;
  if (t.has_text) {
    const std::u32string initial = to_code_points(utf8_lossy(t.initial_text));
    if (t.html) {
      // The markup is removed before the codes are taken, and the alignment found for the lines is
      // kept beside the text, since the plain codes can no longer express it.
      HtmlText shown = html_to_text(initial);
      text.codes = low_code_units(shown.text);
      field.line_align = std::move(shown.line_align);
    } else {
      text.codes = low_code_units(normalise_line_ends(initial));
    }
  }
  // Without a layout block in the tag, alignment, margins, indent and leading stay at the defaults
  // of Field.
  if (t.has_layout) {
    field.align = t.align;
    field.left_margin = t.left_margin;
    field.right_margin = t.right_margin;
    field.indent = t.indent;
    field.leading = t.leading;
  }
  field.multiline = t.multiline;
  field.word_wrap = t.word_wrap;
  text.field = std::move(field);
  text.bounds = pixel_bounds(t.bounds);
  text.color = t.has_text_color ? t.color : Rgba8{0, 0, 0, 255};
  // Edit text is drawn with its own font, not with whichever font comes first.
  if (t.has_font) text.font_id = t.font_id;
  // The height counts whether the font is given by id or by class, though only the id is stored
  // above. A height of 0 or less leaves font_height at its default.
  if ((t.has_font || t.has_font_class) && t.font_height > 0) text.font_height = t.font_height;
  text.id = t.id;
  text.is_edit_text = true;
  log::debug(kTarget, "  [parse] DefineEditText id={} bounds=({:.0f},{:.0f},{:.0f},{:.0f}) text_len={}", t.id,
             text.bounds.x, text.bounds.y, text.bounds.width, text.bounds.height, text.codes.size());
  return {std::move(text)};
}

// DefineFont4: a font without glyphs and the default metrics.
Character empty_font(std::uint16_t id) {
  log::debug(kTarget, "  [parse] DefineFont4 id={}", id);
  Character::Font f;
  f.id = id;
  f.version = 4;
  return {std::move(f)};
}

Character empty_font(const swf::DefineFont4& t) {
  Character c = empty_font(t.id);
  // This get cannot throw: the overload called just above returns a Font in every case.
  auto& f = std::get<Character::Font>(c.value);
  f.name = font_name(t.name);
  f.bold = t.bold;
  f.italic = t.italic;
  return c;
}

// DefineFont: outlines only. Static text needs nothing more (it names glyphs by index); such a
// font has no code table and no layout block, so it keeps the default metrics.
Character outline_font(const swf::DefineFont& t) {
  log::debug(kTarget, "  [parse] DefineFont id={}", t.id);
  Character::Font f;
  f.id = t.id;
  f.version = 1;
  // The outlines stay in tag order, because static text finds a glyph by its position in this
  // list.
  f.glyph_shapes.reserve(t.glyphs.size());
  for (const swf::Shape& glyph : t.glyphs) f.glyph_shapes.push_back(glyph.records);
  return {std::move(f)};
}

// Builds glyph_shapes, codes and advances in step, so that one glyph index is valid in all three.
// The tag's own lists may be shorter: with 3 glyphs and 2 codes, the third glyph gets code 0, and
// a glyph without an advance gets 0 as well.
Character font_character(const swf::DefineFont2& t) {
  log::debug(kTarget, "  [parse] DefineFont2 id={} glyphs={} has_layout={}", t.id, t.glyphs.size(), t.has_layout);
  Character::Font f;
  f.id = t.id;
  f.version = t.version;
  f.has_layout = t.has_layout;
  f.name = font_name(t.name);
  f.bold = t.bold;
  f.italic = t.italic;
  const std::size_t glyphs = t.glyphs.size();
  for (std::size_t i = 0; i < glyphs; ++i) {
    f.glyph_shapes.push_back(t.glyphs[i].records);
    f.codes.push_back(i < t.codes.size() ? t.codes[i] : 0);
    const bool has_advance = t.layout && i < t.layout->advances.size();
    f.advances.push_back(has_advance ? t.layout->advances[i] : 0);
  }
  // Only a font with a layout block replaces the default metrics; has_layout was copied from the
  // tag's own flag, separately from this test.
  if (t.layout) {
    f.kerning = t.layout->kerning;
    f.ascent = t.layout->ascent;
    f.descent = t.layout->descent;
    f.leading = t.layout->leading;
  }
  log::info(kTarget, "  [parse] DefineFont2 id={} glyph_codes={} advances={}", t.id, movie_log::list(f.codes),
            movie_log::list(f.advances));
  return {std::move(f)};
}

// A record that only marks where the button can be clicked; it is never seen.
bool hit_area_only(const swf::ButtonRecord& r) {
  return r.state_hit_test && !r.state_up && !r.state_over && !r.state_down;
}

// Keeps the records that show the button at rest. If at least one record has the up state, only
// such records are kept; otherwise all are kept except pure hit areas. For example, an over record
// and a hit-only record leave just the over record, and a button made of hit areas alone ends up
// with no records.
Character button_character(const swf::DefineButton& t) {
  Character::Button b;
  b.id = t.id;
  const bool any_up = std::ranges::any_of(t.records, &swf::ButtonRecord::state_up);
  if (!any_up) {
    const auto hit_areas = static_cast<std::size_t>(std::ranges::count_if(t.records, hit_area_only));
    const char* kind = t.version == 1 ? "button" : "button2";
    if (hit_areas == 0) {
      log::warn(kTarget, "  [Button] No UP state records found for {} id={}, using all {} records as fallback", kind,
                t.id, t.records.size());
    } else {
      log::warn(kTarget,
                "  [Button] No UP state records found for {} id={}, using the {} records that are not hit areas as "
                "fallback",
                kind, t.id, t.records.size() - hit_areas);
    }
  }
  for (const auto& r : t.records) {
    // The test turns on any_up: an up record that also serves as hit area is kept in the first
    // case, and the second case skips just the records nobody is meant to see.
    if (any_up ? !r.state_up : hit_area_only(r)) continue;
    b.records.push_back(
        {.color_transform = r.color_transform, .matrix = r.matrix, .character_id = r.character_id, .depth = r.depth});
  }
  log::debug(kTarget, "  [parse] {} id={} with {} up records", t.version == 1 ? "DefineButton" : "DefineButton2", t.id,
             b.records.size());
  return {std::move(b)};
}

Character video_stream_character(const swf::DefineVideoStream& t) {
  log::debug(kTarget, "  [parse] DefineVideoStream id={} {}x{} frames={} codec={}", t.id, t.width, t.height,
             t.num_frames, movie_log::video_codec_name(t.codec_id));
  return {Character::VideoStream{.id = t.id,
                                 .num_frames = t.num_frames,
                                 .width = t.width,
                                 .height = t.height,
                                 .codec = t.codec_id,
                                 .is_smoothed = t.smoothing}};
}

Character bitmap_character(std::uint16_t id, SharedPixels pixels, std::uint32_t width, std::uint32_t height) {
  return {Character::Bitmap{.pixels = std::move(pixels), .width = width, .height = height, .id = id}};
}

// ---- the root tag walk ----

class MovieBuilder {
 public:
  // Handles one top-level tag; calls must follow file order. Tags nested in a sprite do not pass
  // through here, so they affect neither the flags nor the open frame.
  void add(const swf::Tag& tag) {
    stats_.add(tag);
    // The last, generic handler takes any tag type without a handler of its own, so a newly added
    // type is ignored without a compile error.
    std::visit(Overloaded{
                   [&](const swf::ShowFrame&) { end_frame(FrameItem{FrameItem::ShowFrame{}}); },
                   [&](const swf::PlaceObject&) { add_item(tag); },
                   [&](const swf::RemoveObject&) { add_item(tag); },
                   [&](const swf::SetBackgroundColor& t) { background_ = t.color; },
                   [&](const swf::VideoFrame& t) {
                     // The data goes under its stream id, in tag order, and the tag also becomes a
                     // frame item, which finish later uses to find the timeline frame of the last
                     // record. The entry is created on first use, even if no stream with that id
                     // was defined.
                     movie_.video_streams[t.stream_id].push_back({.frame_num = t.frame_num, .data = t.data});
                     add_item(tag);
                   },
                   [&](const swf::DefineShape& t) {
                     has_shapes_ = true;
                     store(shape_character(t));
                   },
                   [&](const swf::DefineMorphShape& t) {
                     has_shapes_ = true;
                     store(morph_character(t));
                   },
                   [&](const swf::DefineBits& t) { add_encoded_bitmap(t); },
                   [&](const swf::DefineBitsLossless& t) { add_lossless_bitmap(t); },
                   [&](const swf::DefineSprite& t) { store(sprite_character(t)); },
                   [&](const swf::DefineText& t) { store(text_character(t)); },
                   [&](const swf::DefineEditText& t) { store(edit_text_character(t)); },
                   [&](const swf::DefineFont& t) { store(outline_font(t)); },
                   [&](const swf::DefineFont4& t) { store(empty_font(t)); },
                   [&](const swf::DefineFont2& t) { store(font_character(t)); },
                   [&](const swf::DefineButton& t) { store(button_character(t)); },
                   [&](const swf::DefineVideoStream& t) {
                     has_video_stream_ = true;
                     store(video_stream_character(t));
                   },
                   [&](const swf::RawTag& t) {
                     // Affects only the version 1 bitmaps that follow; one that came earlier was
                     // already decoded with the tables known then. A second JPEGTables tag
                     // replaces the first.
                     if (t.code == swf::TagCode::JpegTables) jpeg_tables_ = t.data;
                   },
                   [&](const swf::UnknownTag& t) {
                     // FreeCharacter: the dictionary keeps the character.
                     if (t.code == swf::TagCode::FreeCharacter && t.data.size() >= 2) {
                       // The id is little-endian: bytes 0x05 0x01 give 5 + 256 = 261. It is used
                       // for the trace line alone, which is limited to ids up to 19.
                       const unsigned id = t.data[0] | t.data[1] << 8;
                       if (id <= 19) log::trace(kTarget, "  [parse] FreeCharacter id={}", id);
                     }
                   },
                   [](const auto&) {},
               },
               tag.variant());
  }

  // To be called once, after the last add, because it moves the movie out of the builder. The
  // steps depend on their order: closing the trailing frame adds a frame bitmap, so it comes
  // before report_redefinitions, which may clear them all.
  SwfMovie finish(const swf::TagList& tags, std::uint32_t width, std::uint32_t height, double frame_rate,
                  std::uint32_t header_frame_count) {
    // Control tags after the last ShowFrame make one more frame.
    if (!open_.empty()) end_frame(std::nullopt);
    report_redefinitions();
    movie_log::write_frame_summary(movie_.frames);
    // A movie whose tags yield no frame at all gets as many empty frames as its header declares.
    // As soon as one frame exists, the header's count is ignored.
    if (header_frame_count != 0 && movie_.frames.empty()) movie_.frames.resize(header_frame_count);

    // One shape or morph shape at the top level is enough to make it an ordinary movie, whose
    // length is its timeline.
    movie_.is_video_swf = has_video_stream_ && !has_shapes_;
    movie_.total_frames = static_cast<std::uint32_t>(movie_.frames.size());
    if (movie_.is_video_swf && !movie_.video_streams.empty()) {
      // Finds the highest frame number over all the streams, which need not belong to the last
      // record.
      std::uint32_t last = 0;
      for (const auto& [id, frames] : movie_.video_streams) {
        for (const auto& f : frames) last = std::max<std::uint32_t>(last, f.frame_num);
      }
      // Each timeline frame shows the stream frame of the last record at or before it, so a
      // stream that starts after empty frames ends that many frames later than its own count:
      // the movie runs to the frame of its last record at least.
      std::uint32_t last_record_frame = 0;
      for (std::size_t f = 0; f < movie_.frames.size(); ++f) {
        const bool has_record = std::ranges::any_of(
            movie_.frames[f], [](const FrameItem& item) { return item.get<FrameItem::VideoFrame>() != nullptr; });
        if (has_record) last_record_frame = static_cast<std::uint32_t>(f);
      }
      // Both values are zero-based, hence the + 1. Stream frames 0 to 49 sitting on timeline
      // frames 10 to 59 give max(49, 59) + 1 = 60; stream numbers up to 99 on a 60-frame timeline
      // give 100. So total_frames can differ from frames.size().
      movie_.total_frames = std::max(last, last_record_frame) + 1;
      log::info(kTarget, "[parse_movie] Video SWF detected: using {} frames from video stream data",
                movie_.total_frames);
    }

    stats_.write();
    log::info(kTarget, "[parse_movie] Total: {} tags processed, {} characters registered, {} frames", tags.size(),
              movie_.characters.size(), movie_.frames.size());
    log::info(kTarget, "[parse_movie] Video: has_video_stream={}, has_shape_defs={}, is_video_swf={}, video_streams={}",
              has_video_stream_, has_shapes_, movie_.is_video_swf, movie_.video_streams.size());
    for (const auto& [id, frames] : movie_.video_streams) {
      log::debug(kTarget, "[parse_movie]   Video stream id={}: {} frames collected", id, frames.size());
    }
    movie_log::write_tag_sequence(tags);

    movie_.frame_rate = frame_rate;
    movie_.background = background_;
    movie_.width = width;
    movie_.height = height;
    // A member is not moved implicitly on return; without std::move the whole movie would be
    // copied.
    return std::move(movie_);
  }

 private:
  // A later definition with the same id replaces the earlier one, so after the walk the dictionary
  // holds the last version of each character.
  void store(Character c) { movie_.characters.insert_or_assign(c.id(), std::move(c)); }

  // Tags for which convert_frame_tag gives no item are dropped here.
  void add_item(const swf::Tag& tag) {
    if (auto item = convert_frame_tag(tag)) open_.push_back(std::move(*item));
  }

  // Closes the open frame (after appending its ShowFrame item, when there is one); every frame
  // points at the picture shown at its end.
  void end_frame(std::optional<FrameItem> show_frame) {
    if (show_frame) open_.push_back(std::move(*show_frame));
    // Adds one entry for each closed frame, so index i means the same frame in frame_bitmaps and
    // frames. The entry is null before the first encoded bitmap is decoded; a frame without a new
    // picture shares the previous frame's.
    movie_.frame_bitmaps.push_back(snapshot_);
    // The list grew by doubling; the document keeps every frame's for as long as it lives.
    open_.shrink_to_fit();
    // The exchange leaves open_ as a fresh empty list for the next frame, rather than in a
    // moved-from state.
    movie_.frames.push_back(std::exchange(open_, {}));
  }

  void add_encoded_bitmap(const swf::DefineBits& t) {
    if (t.version < 1 || t.version > 3) return;  // DefineBitsJPEG4 is not drawn
    const std::span<const std::uint8_t> alpha =
        t.version == 3 ? std::span<const std::uint8_t>(t.alpha_data) : std::span<const std::uint8_t>();
    // Only DefineBits leaves its tables to the movie's JPEGTables tag.
    const std::span<const std::uint8_t> tables =
        t.version == 1 ? std::span<const std::uint8_t>(jpeg_tables_) : std::span<const std::uint8_t>();
    auto picture = decode_bitmap_image(t.image_data, alpha, tables, pictures_);
    // Asked right after each decode, so that the warning names the bitmap that was refused.
    warn_if_over_budget(t.id);
    switch (t.version) {
      case 1:
        log::debug(kTarget, "  [parse] DefineBits id={} data_len={} decoded={}", t.id, t.image_data.size(),
                   picture.has_value());
        break;
      case 2:
        log::debug(kTarget, "  [parse] DefineBitsJpeg2 id={} data_len={} decoded={}", t.id, t.image_data.size(),
                   picture.has_value());
        break;
      default:
        log::debug(kTarget, "  [parse] DefineBitsJpeg3 id={} data_len={} alpha_len={} decoded={}", t.id,
                   t.image_data.size(), t.alpha_data.size(), picture.has_value());
    }
    // A failed decode changes nothing: an earlier character with this id stays, the snapshot
    // stays, and the definition count does not rise.
    if (!picture) return;
    ++definitions_[t.id];
    // One immutable picture per decode, shared by the character and every frame until the next
    // decode.
    SharedPixels pixels = share_pixels(std::move(picture->rgba));
    // The snapshot takes its share of the pixels first; the next statement moves `pixels` away
    // into the character.
    snapshot_ = std::make_shared<const FrameBitmap>(
        FrameBitmap{.width = picture->width, .height = picture->height, .bitmap_id = t.id, .pixels = pixels});
    store(bitmap_character(t.id, std::move(pixels), picture->width, picture->height));
  }

  // Touches neither snapshot_ nor definitions_, so redefining a lossless bitmap replaces the
  // character but does not make the movie count as a JPEG stream.
  void add_lossless_bitmap(const swf::DefineBitsLossless& t) {
    auto picture = decode_lossless_bitmap({.version = t.version,
                                           .format = t.format,
                                           .width = t.width,
                                           .height = t.height,
                                           .color_table_size = t.color_table_size,
                                           .zlib_data = t.zlib_data},
                                          pictures_);
    warn_if_over_budget(t.id);
    log::debug(kTarget, "  [parse] DefineBitsLossless id={} {}x{} format={} decoded={}", t.id, t.width, t.height,
               movie_log::bitmap_format_name(t.format, t.color_table_size), picture.has_value());
    if (picture) store(bitmap_character(t.id, share_pixels(std::move(picture->rgba)), picture->width, picture->height));
  }

  void warn_if_over_budget(std::uint16_t id) {
    if (!pictures_.take_refusal()) return;
    // The shift by 20 turns bytes into MiB.
    log::warn(kTarget, "  [parse] Bitmap id={} left out: the movie's pictures would need more than {} MiB", id,
              kMoviePictureBudget >> 20);
  }

  // A bitmap id decoded more than once marks a JPEG-stream movie, the only kind that keeps
  // its frame bitmaps.
  void report_redefinitions() {
    // Serves mainly as a flag. The map is unordered, so with several redefined ids the one logged
    // is whichever comes last in the iteration, not in the movie.
    std::optional<std::uint16_t> last;
    for (const auto& [id, count] : definitions_) {
      if (count <= 1) continue;
      log::debug(kTarget, "[parse_movie] Bitmap id={} was redefined {} times (JPEG-stream video detected)", id, count);
      last = id;
    }
    if (last) {
      log::debug(kTarget, "[parse_movie] JPEG-stream video: bitmap id={} will be rendered per-frame", *last);
    } else {
      // Id 7 decoded once and id 8 once ends here, and the pictures then live on only through
      // their characters; id 7 decoded twice keeps one entry per frame.
      movie_.frame_bitmaps.clear();
    }
  }

  SwfMovie movie_;
  // The items gathered since the last ShowFrame.
  FrameItems open_;
  std::vector<std::uint8_t> jpeg_tables_;  // the last JPEGTables tag's bytes
  // The latest encoded bitmap that decoded, whatever its id; null until there is one.
  std::shared_ptr<const FrameBitmap> snapshot_;
  // Charged once per decode: JPEG-stream frames share their picture, so they cost nothing more.
  PictureBudget pictures_;
  // Successful decodes of encoded bitmaps by id; a count above 1 keeps the frame bitmaps.
  std::unordered_map<std::uint16_t, std::uint32_t> definitions_;
  // Opaque white stands when no tag sets a background.
  Rgba8 background_{255, 255, 255, 255};
  bool has_video_stream_ = false;
  bool has_shapes_ = false;
  movie_log::TagStats stats_;
};

}  // namespace

// A set `stop` ends the walk early but is not an error: finish still runs on the tags added so
// far, and nothing in the result marks it as cut short. A caller that passes `stop` must look at
// it again before using the movie.
SwfMovie parse_movie(const swf::TagList& tags, std::uint32_t width, std::uint32_t height, double frame_rate,
                     std::uint32_t header_frame_count, const std::atomic<bool>* stop) {
  MovieBuilder builder;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    // The flag is read once every kStopCheckTags tags, starting with the first, so a stop set
    // beforehand adds no tag at all.
    if (stop != nullptr && it.index() % swf::kStopCheckTags == 0 && stop->load()) break;
    builder.add(*it);
  }
  return builder.finish(tags, width, height, frame_rate, header_frame_count);
}

namespace {

// Lets std::bad_alloc escape to read_movie_document. The opened movie stays alive until
// parse_movie returns, as the header reference and the tags belong to it.
Result<SwfMovie> read_document_or_throw(std::span<const std::uint8_t> file) {
  auto opened = open_movie(file, kDecompressionFailed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const swf::Header& h = opened->header;
  return parse_movie(opened->tags, h.stage_width(), h.stage_height(), h.frames_per_second(), h.frame_count);
}

}  // namespace

// By the time the handler runs, unwinding has already released the half-built movie, which leaves
// room for the log line and the error text. Exceptions of other types pass through to the caller.
Result<SwfMovie> read_movie_document(std::span<const std::uint8_t> file) {
  try {
    return read_document_or_throw(file);
  } catch (const std::bad_alloc&) {
    log::error(kTarget, "[parse_movie] {}", kOutOfMemoryText);
    return std::unexpected(AppError::swf_parse(std::string(kOutOfMemoryText)));
  }
}

}  // namespace kestrel
