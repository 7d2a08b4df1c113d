#pragma once
// The movie document: what one loaded SWF movie holds for the render engine. The character
// dictionary, the root timeline as frame items, the encoded frames of every embedded video
// stream, and for a JPEG-stream movie (one bitmap id redefined frame after frame) the picture
// each frame shows.

#include "engine/image/rgba_image.h"
#include "engine/movie/display_list.h"
#include "model/app_error.h"
#include "swf/shape.h"
#include "swf/tags_text.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kestrel::swf {
struct Tag;
class TagList;
}  // namespace kestrel::swf

namespace kestrel {

// The picture a JPEG-stream frame shows. One decode makes one FrameBitmap, which every frame
// entry up to the next decode shares, as it shares its pixels with the bitmap character; it
// never changes, so users copy before they edit it.
struct FrameBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bitmap_id = 0;  // the bitmap tag that produced it
  SharedPixels pixels;          // width × height × 4, rows top to bottom; the bitmap character's own
  std::span<const std::uint8_t> rgba() const {
    return pixels ? std::span<const std::uint8_t>(*pixels) : std::span<const std::uint8_t>();
  }
};

// The payload of one root VideoFrame tag.
struct StreamFrame {
  std::uint16_t frame_num = 0;
  std::vector<std::uint8_t> data;
};

// One entry of the character dictionary.
struct Character {
  // DefineShape (all versions) and the start shape of DefineMorphShape (both versions).
  struct Shape {
    std::vector<swf::ShapeRecord> records;
    std::vector<swf::FillStyle> fill_styles;
    std::vector<swf::LineStyle> line_styles;
    std::uint16_t id = 0;
    bool non_zero_winding = false;  // DefineShape4's fill rule; false for morph shapes
  };
  struct Sprite {
    std::vector<FrameItems> frames;  // may differ in number from num_frames
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;  // as written in the tag
  };
  struct Bitmap {
    // width × height × 4, straight alpha, rows top to bottom; shared with the JPEG-stream frames
    // and the meshes that show it. Never null in a loaded movie.
    SharedPixels pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t id = 0;
    std::span<const std::uint8_t> rgba() const {
      return pixels ? std::span<const std::uint8_t>(*pixels) : std::span<const std::uint8_t>();
    }
  };
  // Static text (DefineText, DefineText2) and edit text (DefineEditText).
  struct Text {
    struct Bounds {
      float x = 0;
      float y = 0;
      float width = 0;
      float height = 0;
    };
    // Where a static text's text records put one glyph entry, in twips of the text's own space
    // (before `matrix`): the pen position on the baseline and the em size.
    struct PlacedGlyph {
      float x = 0;
      float y = 0;
      float height = 0;
      std::optional<std::uint16_t> font_id;  // the record's font, carried over from earlier records
      Rgba8 color{0, 0, 0, 255};             // the record's colour, carried over from earlier records
    };
    // How an edit text lays its text out in its bounds (twips where a length).
    struct Field {
      // Per line of `codes` (lines end at U+000A): the alignment an HTML paragraph gives it,
      // none where the field's own holds.
      std::vector<std::optional<std::uint8_t>> line_align;
      float left_margin = 0;
      float right_margin = 0;
      float indent = 0;        // the first line of each paragraph
      float leading = 0;       // between lines
      std::uint8_t align = 0;  // 0 left, 1 right, 2 centre, 3 justify (drawn as left)
      bool multiline = false;
      bool word_wrap = false;
    };
    // Glyph indices of static text; for edit text the code points (low 16 bits) of the text it
    // shows: the initial text, its line ends as U+000A, an HTML field's without its markup.
    std::vector<std::uint16_t> codes;
    // Static text: one entry per code, in the same order; empty for edit text.
    std::vector<PlacedGlyph> placed;
    // Static text: the DefineText matrix from the text's space to the character's; identity for
    // edit text.
    Matrix matrix;
    Bounds bounds;  // pixels
    // Static text: the first text record's font; edit text: its FontID when it names one.
    std::optional<std::uint16_t> font_id;
    // Edit text: the tag's font height in twips, when it gives one (above 0); the text is laid
    // out at that em size, whatever the height of its bounds.
    std::optional<float> font_height;
    Rgba8 color;
    // Edit text only.
    std::optional<Field> field;
    std::uint16_t id = 0;
    bool is_edit_text = false;
  };
  struct VideoStream {
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t codec = 0;  // a swf::VideoCodecId; 0 none
    bool is_smoothed = false;
  };
  struct Font {
    std::string name;  // DefineFont2, DefineFont3, DefineFont4: the font's name, UTF-8; else empty
    std::vector<std::vector<swf::ShapeRecord>> glyph_shapes;
    std::vector<std::uint16_t> codes;
    std::vector<std::int32_t> advances;
    std::vector<swf::KerningRecord> kerning;
    std::uint16_t id = 0;
    std::uint16_t em_size = 1024;
    std::uint16_t ascent = 800;
    std::uint16_t descent = 200;
    std::int16_t leading = 0;
    bool has_layout = false;
    bool bold = false;
    bool italic = false;
    // The tag's version: 1 DefineFont, 2 DefineFont2, 3 DefineFont3 (outlines in an em
    // square 20 times larger than em_size), 4 DefineFont4.
    std::uint8_t version = 2;
  };
  // One kept BUTTONRECORD.
  struct ButtonPart {
    ColorTransform color_transform;
    Matrix matrix;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
  };
  struct Button {
    std::vector<ButtonPart> records;
    std::uint16_t id = 0;
  };

  std::variant<Shape, Sprite, Bitmap, Text, VideoStream, Font, Button> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  std::uint16_t id() const {
    return std::visit([](const auto& c) { return c.id; }, value);
  }
};

struct SwfMovie {
  std::unordered_map<std::uint16_t, Character> characters;
  std::vector<FrameItems> frames;  // the root timeline, one item list per frame
  std::unordered_map<std::uint16_t, std::vector<StreamFrame>> video_streams;
  // JPEG-stream movies only (else empty): per frame, the picture most recently decoded from
  // a DefineBits, DefineBitsJPEG2 or DefineBitsJPEG3 tag by that frame's end; null before
  // the first.
  std::vector<std::shared_ptr<const FrameBitmap>> frame_bitmaps;
  double frame_rate = 0;
  Rgba8 background{255, 255, 255, 255};
  std::uint32_t total_frames = 0;
  std::uint32_t width = 0;    // stage, whole pixels
  std::uint32_t height = 0;   // stage, whole pixels
  bool is_video_swf = false;  // a video stream and no shape definition at the root
};

// Builds the document from the root tag list. It cannot fail: tags it cannot use are passed
// over and bitmaps that do not decode are left out. `stop`, when given, is looked at every few
// thousand tags; once it is set the walk ends early and the document is only part of the movie,
// for a caller that is being cancelled and drops it.
SwfMovie parse_movie(const swf::TagList& tags, std::uint32_t width, std::uint32_t height, double frame_rate,
                     std::uint32_t header_frame_count, const std::atomic<bool>* stop = nullptr);

// The document of a whole SWF file, read as a movie load reads it: decompressed, parsed and
// built with the header's stage size (whole pixels, 0 for an inverted rectangle), frame rate
// and frame count. Fails with a SwfParse error naming the reader's failure.
Result<SwfMovie> read_movie_document(std::span<const std::uint8_t> file);

}  // namespace kestrel
