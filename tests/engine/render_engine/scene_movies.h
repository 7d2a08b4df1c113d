#pragma once
// Small movies of what the author hides and shows: buttons (hit areas, record transforms, sprite
// states), colour transforms through sprites, text in its records' colours, in device fonts and
// laid out in its field, GIF pictures and outline-only shapes. Each is 100 × 100 pixels on white.

#include "engine/image/image_codec.h"
#include "engine_test_util.h"
#include "support/swf_builder.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

inline constexpr swf::Rgba kRedRgba{255, 0, 0, 255};
inline constexpr swf::Rgba kBlueRgba{0, 0, 255, 255};
inline constexpr swf::Rgba kBlackRgba{0, 0, 0, 255};
inline constexpr swf::CxForm kHalfAlpha{256, 256, 256, 128, 0, 0, 0, 0};
inline constexpr swf::CxForm kNoAlpha{256, 256, 256, 0, 0, 0, 0, 0};
// Every colour to opaque red.
inline constexpr swf::CxForm kRedTint{0, 0, 0, 256, 255, 0, 0, 0};

inline swf::PlaceObject place_with(std::uint16_t id, std::uint16_t depth, std::optional<swf::CxForm> cx,
                                   std::optional<swf::Matrix> m = {}) {
  swf::PlaceObject p = place(id, depth, m);
  p.color_transform = cx;
  return p;
}

inline swf::DefineSprite sprite_of(std::uint16_t id, std::vector<swf::Tag> tags) {
  swf::DefineSprite s;
  s.id = id;
  s.frame_count = 1;
  s.tags = std::move(tags);
  s.tags.push_back(swf::ShowFrame{});
  s.tags.push_back(swf::End{});
  return s;
}

struct ButtonState {
  bool up = false, over = false, down = false, hit = false;
};

inline swf::ButtonRecord button_record(std::uint16_t character, std::uint16_t depth, ButtonState state,
                                       swf::CxForm cx = {}) {
  swf::ButtonRecord r;
  r.character_id = character;
  r.depth = depth;
  r.state_up = state.up;
  r.state_over = state.over;
  r.state_down = state.down;
  r.state_hit_test = state.hit;
  r.color_transform = cx;
  return r;
}

inline swf::DefineButton button_of(std::uint16_t id, std::vector<swf::ButtonRecord> records) {
  swf::DefineButton b;
  b.code = 34;
  b.version = 2;
  b.id = id;
  b.records = std::move(records);
  return b;
}

inline constexpr swf::Rect kWholeStage{0, 2000, 0, 2000};
inline constexpr swf::Rect kMiddle{400, 1600, 400, 1600};  // 20 to 80 px

// A red square in the middle under a button whose only record is its hit area, a black square
// over the whole stage.
inline Bytes hit_only_button_movie() {
  return movie({rect_shape(1, kMiddle, kRedRgba), rect_shape(2, kWholeStage, kBlackRgba),
                button_of(3, {button_record(2, 1, {.hit = true})}), place(1, 1), place(3, 2), swf::ShowFrame{}});
}

// A button without an up state: a black hit area over the stage and a blue over-state square in
// the top-left corner (0 to 20 px).
inline Bytes hit_and_over_button_movie() {
  return movie({rect_shape(2, kWholeStage, kBlackRgba), rect_shape(4, {0, 400, 0, 400}, kBlueRgba),
                button_of(3, {button_record(2, 1, {.hit = true}), button_record(4, 2, {.over = true})}), place(3, 1),
                swf::ShowFrame{}});
}

// A blue square over the stage as a button's up record (with its own colour transform), the
// button placed with another over a red stage.
inline Bytes button_transform_movie(swf::CxForm record, swf::CxForm button) {
  return movie({rect_shape(1, kWholeStage, kRedRgba), rect_shape(2, kWholeStage, kBlueRgba),
                button_of(3, {button_record(2, 1, {.up = true}, record)}), place(1, 1), place_with(3, 2, button),
                swf::ShowFrame{}});
}

// A sprite of a blue square over the stage, placed with `cx`; `nested` puts it inside a second
// sprite placed with the same transform.
inline Bytes transformed_sprite_movie(swf::CxForm cx, bool nested = false) {
  std::vector<swf::Tag> tags = {rect_shape(1, kWholeStage, kBlueRgba), sprite_of(4, {place(1, 1)})};
  if (nested) {
    tags.push_back(sprite_of(5, {place_with(4, 1, cx)}));
    tags.push_back(place_with(5, 1, cx));
  } else {
    tags.push_back(place_with(4, 1, cx));
  }
  tags.push_back(swf::ShowFrame{});
  return movie(tags);
}

// A button whose up state is a sprite of a blue square in the middle.
inline Bytes sprite_button_movie() {
  return movie({rect_shape(1, kMiddle, kBlueRgba), sprite_of(4, {place(1, 1)}),
                button_of(3, {button_record(4, 1, {.up = true})}), place(3, 1), swf::ShowFrame{}});
}

// A red square in the middle under an outline-only shape: a square edge round the whole stage
// with a line style and no fill style.
inline Bytes outline_over_fill_movie() {
  swf::DefineShape outline = rect_shape(2, kWholeStage, kBlackRgba);
  outline.shape.styles.fill_styles.clear();
  swf::LineStyle line;
  line.width = 40;
  line.color = kBlackRgba;
  outline.shape.styles.line_styles = {line};
  auto& start = std::get<swf::StyleChange>(outline.shape.records.front());
  start.fill_style0.reset();
  start.line_style = 1;
  return movie({rect_shape(1, kMiddle, kRedRgba), outline, place(1, 1), place(2, 2), swf::ShowFrame{}});
}

// GIF data of 2 × 1 pixels, red then blue.
inline Bytes red_blue_gif() {
  return {'G',  'I',  'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 0xFF, 0,    0, 0,   0,
          0xFF, 0x2C, 0,   0,   0,   0,   2, 0, 1, 0, 0,    2, 2, 0x44, 0x0A, 0, 0x3B};
}

// That GIF in a DefineBitsJPEG2, each pixel 10 output pixels wide.
inline Bytes gif_bitmap_movie() {
  swf::DefineBits b;
  b.code = 21;
  b.version = 2;
  b.id = 1;
  b.image_data = red_blue_gif();
  return movie({b, place(1, 1, swf::Matrix{10 * 65536, 0, 0, 10 * 65536, 0, 0}), swf::ShowFrame{}});
}

inline swf::ShapeRecord bar_move_to(std::int32_t x, std::int32_t y) {
  swf::StyleChange sc;
  sc.move_to = swf::Point{x, y};
  sc.fill_style1 = 1;
  return sc;
}

// A font (id 1) whose every glyph is a bar 200 units wide and 800 high on the baseline,
// advancing 400 units, for the codes given (in that order; a space has no outline); ascent
// 800, descent 200.
inline swf::DefineFont2 bars_font(const std::vector<std::uint16_t>& codes) {
  swf::DefineFont2 font;
  font.code = 48;
  font.version = 2;
  font.id = 1;
  font.has_layout = true;
  swf::Shape bar;
  bar.records = {bar_move_to(100, -800), swf::StraightEdge{200, 0}, swf::StraightEdge{0, 800},
                 swf::StraightEdge{-200, 0}, swf::StraightEdge{0, -800}};
  swf::FontLayout layout;
  layout.ascent = 800;
  layout.descent = 200;
  for (const std::uint16_t code : codes) {
    font.glyphs.push_back(code == ' ' ? swf::Shape{} : bar);
    font.codes.push_back(code);
    layout.advances.push_back(400);
    layout.bounds.push_back({});
  }
  font.layout = layout;
  return font;
}

// Static text of two records in two colours, one bar each: red at x 0, blue 1000 twips on.
inline Bytes two_colour_text_movie() {
  swf::DefineText text;
  text.id = 2;
  text.bounds = {0, 2000, 0, 1024};
  swf::TextRecord red;
  red.font_id = 1;
  red.color = kRedRgba;
  red.height = 1024;
  red.y_offset = 900;
  red.glyphs = {{0, 400}};
  swf::TextRecord blue;
  blue.color = kBlueRgba;
  blue.x_offset = 1000;
  blue.glyphs = {{0, 400}};
  text.records = {red, blue};
  return movie({bars_font({'I'}), text, place(2, 1), swf::ShowFrame{}});
}

// An edit-text field (id 2) over the whole stage in blue, 400 twips high, in font 1.
inline swf::DefineEditText field_of(std::string text) {
  swf::DefineEditText field;
  field.id = 2;
  field.bounds = {-40, 2040, -40, 2040};  // the field's 2 px gutter lies just outside the stage
  field.has_text = true;
  field.initial_text = std::move(text);
  field.has_text_color = true;
  field.color = kBlueRgba;
  field.has_font = true;
  field.font_id = 1;
  field.font_height = 400;
  return field;
}

// A field in a font the movie names but does not embed (a font without outlines named `name`),
// or, with `name` empty, a field that names no font at all beside an embedded font of bars.
inline Bytes device_font_movie(const std::string& name, const std::string& text = "Hello") {
  swf::DefineEditText field = field_of(text);
  swf::DefineFont2 font;
  if (name.empty()) {
    field.has_font = false;
    font = bars_font({'H', 'e', 'l', 'o'});
  } else {
    font.code = 48;
    font.version = 2;
    font.id = 1;
    font.name = name;
  }
  return movie({font, field, place(2, 1), swf::ShowFrame{}});
}

// A field in the font of bars, whose glyphs stand for the characters of markup too.
inline Bytes bars_field_movie(const swf::DefineEditText& field) {
  return movie({bars_font({'I', '<', '>', 'p', '/', '&', ';', 'l', 't', ' '}), field, place(2, 1), swf::ShowFrame{}});
}

inline swf::DefineEditText html_field(std::string html) {
  swf::DefineEditText field = field_of(std::move(html));
  field.html = true;
  field.multiline = true;
  return field;
}

inline swf::DefineEditText aligned_field(std::string text, std::uint8_t align) {
  swf::DefineEditText field = field_of(std::move(text));
  field.has_layout = true;
  field.align = align;
  return field;
}

inline swf::DefineEditText multiline_field(std::string text, bool wrap = false) {
  swf::DefineEditText field = field_of(std::move(text));
  field.multiline = true;
  field.word_wrap = wrap;
  return field;
}

// A field of `text` with the given bounds (twips), placed by `matrix`, in the font of bars or, with
// `device_font`, in the system font standing in for "_sans"; multiline when asked.
inline Bytes bounded_field_movie(bool device_font, std::string text, bool multiline, swf::Rect bounds,
                                 const swf::Matrix& matrix = {}) {
  swf::DefineEditText field = field_of(std::move(text));
  field.bounds = bounds;
  field.multiline = multiline;
  swf::DefineFont2 font = bars_font({'I'});
  if (device_font) {
    font = {};
    font.code = 48;
    font.version = 2;
    font.id = 1;
    font.name = "_sans";
  }
  return movie({font, field, place(2, 1, matrix), swf::ShowFrame{}});
}

struct NamedMovie {
  std::string name;
  Bytes bytes;
};

// Every movie above, for the tests that hold all of them to one rule.
inline std::vector<NamedMovie> scene_movies() {
  return {
      {"hit-only button", hit_only_button_movie()},
      {"hit and over button", hit_and_over_button_movie()},
      {"button record alpha 0", button_transform_movie(kNoAlpha, {})},
      {"button at half alpha", button_transform_movie({}, kHalfAlpha)},
      {"sprite at half alpha", transformed_sprite_movie(kHalfAlpha)},
      {"tinted sprite", transformed_sprite_movie(kRedTint)},
      {"nested sprites at half alpha", transformed_sprite_movie(kHalfAlpha, true)},
      {"sprite as up state", sprite_button_movie()},
      {"two-colour static text", two_colour_text_movie()},
      {"device font _sans", device_font_movie("_sans")},
      {"device font Arial", device_font_movie("Arial")},
      {"no font beside bars", device_font_movie("")},
      {"html field", bars_field_movie(html_field("<p>III</p><p>&lt;</p>"))},
      {"right-aligned field", bars_field_movie(aligned_field("II", 1))},
      {"centred field", bars_field_movie(aligned_field("II", 2))},
      {"multiline field", bars_field_movie(multiline_field("I\rI"))},
      {"word-wrapped field", bars_field_movie(multiline_field("IIIIIIII IIIIIIII IIII", true))},
      {"field cut at its right edge", bounded_field_movie(false, "IIIIIIIIIIII", false, {0, 740, 0, 1200})},
      {"field cut at its bottom", bounded_field_movie(false, "I\rI\rI", true, {0, 1200, 0, 600})},
      {"device-font field cut at both edges", bounded_field_movie(true, "Hello\rHello", true, {0, 600, 0, 600})},
      {"gif bitmap", gif_bitmap_movie()},
      {"outline over fill", outline_over_fill_movie()},
  };
}

}  // namespace kestrel::test
