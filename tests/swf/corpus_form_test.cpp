// Parsed tags against the corpus's own parses: the ast.json of whole movies and the
// value.json of single-tag cases, field by field for the fields this reader delivers; and
// the invalid bodies of raw-body, which must be survived.

#include "corpus_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrel::test {
namespace {

using nlohmann::json;
using namespace kestrel::swf;

// Two lowercase digits per byte with the leading zero kept, so {0x0a, 0xff} gives "0aff" and no
// bytes give an empty string. The corpus strings are compared as text, so case and padding both
// matter.
std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The key names in this and the following helpers are the corpus's own: expect_subset looks each
// one up by name, so a renamed key is reported as missing.
json rect(const Rect& r) { return {{"x_min", r.x_min}, {"x_max", r.x_max}, {"y_min", r.y_min}, {"y_max", r.y_max}}; }
json point(std::int32_t x, std::int32_t y) { return {{"x", x}, {"y", y}}; }
json rgba(const Rgba& c) { return {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a}}; }
// Leaves alpha out, so a colour written this way is compared on its three channels alone.
json rgb(const Rgba& c) { return {{"r", c.r}, {"g", c.g}, {"b", c.b}}; }

// The scales are a and d; b goes to rotate_skew0 and c to rotate_skew1, and swapping those two
// would go unnoticed on matrices without rotation. Values pass through unscaled, so the reader
// must deliver them in the corpus's units.
json matrix(const Matrix& m) {
  return {{"scale_x", m.a},      {"scale_y", m.d},      {"rotate_skew0", m.b},
          {"rotate_skew1", m.c}, {"translate_x", m.tx}, {"translate_y", m.ty}};
}

json cxform(const CxForm& c) {
  return {{"red_mult", c.red_mult},     {"green_mult", c.green_mult}, {"blue_mult", c.blue_mult},
          {"alpha_mult", c.alpha_mult}, {"red_add", c.red_add},       {"green_add", c.green_add},
          {"blue_add", c.blue_add},     {"alpha_add", c.alpha_add}};
}

// Values from 2 upwards all read as Square here, and as Miter in join_name.
const char* cap_name(std::uint8_t c) { return c == 0 ? "Round" : c == 1 ? "None" : "Square"; }
const char* join_name(std::uint8_t j) { return j == 0 ? "Round" : j == 1 ? "Bevel" : "Miter"; }

// Both 0 and 1 mean Normal, which is why the name appears twice and the later entries line up with
// their codes: 3 gives Multiply and 14 gives Hardlight.
const char* blend_name(std::uint8_t b) {
  static const char* names[] = {"Normal",  "Normal", "Layer",      "Multiply", "Screen",
                                "Lighten", "Darken", "Difference", "Add",      "Subtract",
                                "Invert",  "Alpha",  "Erase",      "Overlay",  "Hardlight"};
  // Codes past the 15 entries read as Normal instead of indexing outside the table.
  return b < std::size(names) ? names[b] : "Normal";
}

// Only solid fills are compared; the corpus forms of gradients and bitmaps are not.
json fill(const FillStyle& f) {
  // An empty object has no keys to check, so expect_subset only demands that the corpus has an
  // object at this place. The fill still takes its slot in the list, which keeps the count and the
  // positions of its neighbours under comparison.
  if (f.type != FillType::Solid) return json::object();
  return {{"type", "Solid"}, {"color", rgba(f.color)}};
}

// Adds the cap, join and scaling keys to a form the caller has begun. It takes j by value and
// returns it, so line and define_morph_shape can each put in their own width and fill first.
json stroke(const StrokeStyle& s, json j) {
  j["start_cap"] = cap_name(s.start_cap);
  j["end_cap"] = cap_name(s.end_cap);
  j["join"] = {{"type", join_name(s.join)}};
  j["no_h_scale"] = s.no_hscale;
  j["no_v_scale"] = s.no_vscale;
  j["no_close"] = s.no_close;
  j["pixel_hinting"] = s.pixel_hinting;
  return j;
}

json line(const LineStyle& l) {
  json j = {{"width", l.width}};
  // A line style of the older kind has only a width and a colour. Returning before stroke leaves
  // the cap and join keys out, so whatever the corpus says about them is not compared.
  if (!l.is_line_style2) {
    j["fill"] = {{"type", "Solid"}, {"color", rgba(l.color)}};
    return j;
  }
  // The newer kind carries either a fill or a plain colour. The plain colour is written as a solid
  // fill, and a fill that is not solid becomes the empty object from fill.
  j["fill"] = l.fill ? fill(*l.fill) : json{{"type", "Solid"}, {"color", rgba(l.color)}};
  return stroke(l, j);
}

json styles(const ShapeStyles& s) {
  // Both start as explicit arrays: a default json is null, and a shape without styles would then
  // compare null with an empty list and fail.
  json fills = json::array(), lines = json::array();
  for (const auto& f : s.fill_styles) fills.push_back(fill(f));
  for (const auto& l : s.line_styles) lines.push_back(line(l));
  return {{"fill", fills}, {"line", lines}};
}

// Optional parts become keys only when the record has them. An absent part is therefore never
// compared, even if the corpus has a value for it; a part that was read but that the corpus lacks
// is a failure.
json record(const ShapeRecord& r) {
  if (auto* sc = std::get_if<StyleChange>(&r)) {
    json j = {{"type", "StyleChange"}};
    if (sc->move_to) j["move_to"] = point(sc->move_to->x, sc->move_to->y);
    // Style 0 is the fill on the left of the edge and style 1 the one on the right. The numbers
    // are written as read, without resolving them against the style lists.
    if (sc->fill_style0) j["left_fill"] = *sc->fill_style0;
    if (sc->fill_style1) j["right_fill"] = *sc->fill_style1;
    if (sc->line_style) j["line_style"] = *sc->line_style;
    if (sc->new_styles) j["new_styles"] = styles(*sc->new_styles);
    return j;
  }
  if (auto* e = std::get_if<StraightEdge>(&r)) return {{"type", "Edge"}, {"delta", point(e->dx, e->dy)}};
  // What is left must be a curve; std::get throws if the record holds some other kind.
  const auto& c = std::get<CurvedEdge>(r);
  // The reader gives the anchor relative to the control point, while the corpus gives the whole
  // step from the start of the edge. With control (10, 0) and anchor (5, 20), delta is (15, 20)
  // and control_delta stays (10, 0).
  return {{"type", "Edge"},
          {"delta", point(c.control_dx + c.anchor_dx, c.control_dy + c.anchor_dy)},
          {"control_delta", point(c.control_dx, c.control_dy)}};
}

json records(const std::vector<ShapeRecord>& rs) {
  json j = json::array();
  for (const auto& r : rs) j.push_back(record(r));
  return j;
}

// The styles the shape opens with sit beside its records; styles that replace them midway appear
// inside the records, as new_styles of a style change.
json define_shape(const DefineShape& s) {
  return {{"type", "DefineShape"},
          {"id", s.id},
          {"bounds", rect(s.bounds)},
          {"has_fill_winding", s.uses_fill_winding_rule},
          {"has_non_scaling_strokes", s.uses_non_scaling_strokes},
          {"has_scaling_strokes", s.uses_scaling_strokes},
          {"shape", {{"initial_styles", styles(s.shape.styles)}, {"records", records(s.shape.records)}}}};
}

// Both ends of the morph share one type, so a single test covers them; other types give the empty
// object, as in fill.
json morph_fill(const MorphFillStyle& f) {
  if (f.type != FillType::Solid) return json::object();
  return {{"type", "Solid"}, {"color", rgba(f.start_color)}, {"morph_color", rgba(f.end_color)}};
}

// The corpus pairs start and end edges into one record list; only the start side is
// compared here (record by record) and the end edges count.
json define_morph_shape(const DefineMorphShape& m) {
  json fills = json::array(), lines = json::array();
  for (const auto& f : m.fill_styles) fills.push_back(morph_fill(f));
  for (const auto& l : m.line_styles) {
    // The width pair and the fill differ from a plain line, so they are built here and stroke adds
    // the rest.
    json j = {{"width", l.start_width}, {"morph_width", l.end_width}};
    j["fill"] = l.fill ? morph_fill(*l.fill)
                       : json{{"type", "Solid"}, {"color", rgba(l.start_color)}, {"morph_color", rgba(l.end_color)}};
    lines.push_back(stroke(l, j));
  }
  return {
      {"type", "DefineMorphShape"},
      {"id", m.id},
      {"bounds", rect(m.start_bounds)},
      {"morph_bounds", rect(m.end_bounds)},
      {"has_scaling_strokes", m.uses_scaling_strokes},
      {"has_non_scaling_strokes", m.uses_non_scaling_strokes},
      {"shape", {{"initial_styles", {{"fill", fills}, {"line", lines}}}, {"records", records(m.start_edges.records)}}}};
}

// One form serves every version of the placing tag: whichever optional fields the version and its
// flags brought in become keys, and the others stay out of the comparison. A blend mode of 0 and
// one of 1 both come out as Normal.
json place_object(const PlaceObject& p) {
  json j = {{"type", "PlaceObject"}, {"is_update", p.move}, {"depth", p.depth}};
  if (p.character_id) j["character_id"] = *p.character_id;
  if (p.matrix) j["matrix"] = matrix(*p.matrix);
  if (p.color_transform) j["color_transform"] = cxform(*p.color_transform);
  if (p.ratio) j["ratio"] = *p.ratio;
  if (p.name) j["name"] = *p.name;
  if (p.clip_depth) j["clip_depth"] = *p.clip_depth;
  if (p.class_name) j["class_name"] = *p.class_name;
  if (p.blend_mode) j["blend_mode"] = blend_name(*p.blend_mode);
  return j;
}

json define_text(const DefineText& t) {
  json recs = json::array();
  for (const auto& r : t.records) {
    // Begins as null and turns into an object at the first key. The entries key is always set
    // below, so even a record that changes no font, colour, offset or height is pushed as an
    // object.
    json j;
    if (r.font_id) j["font_id"] = *r.font_id;
    if (r.color) j["color"] = rgba(*r.color);
    if (r.x_offset) j["offset_x"] = *r.x_offset;
    if (r.y_offset) j["offset_y"] = *r.y_offset;
    if (r.height) j["font_size"] = *r.height;
    json entries = json::array();
    for (const auto& g : r.glyphs) entries.push_back({{"index", g.index}, {"advance", g.advance}});
    j["entries"] = entries;
    recs.push_back(j);
  }
  return {{"type", "DefineText"},
          {"id", t.id},
          {"bounds", rect(t.bounds)},
          {"matrix", matrix(t.matrix)},
          {"records", recs}};
}

// Glyph outlines have no style lists in this form, only records, so each glyph becomes an object
// with that one key.
json glyphs(const std::vector<Shape>& gs) {
  json j = json::array();
  for (const auto& g : gs) j.push_back({{"records", records(g.records)}});
  return j;
}

// The em square is not a field of the tag but follows from its version: 20480 units for version 3,
// which is 20 times the 1024 of the earlier one. A wrong version therefore shows up as a wrong em
// square.
json define_font2(const DefineFont2& f) {
  json j = {{"type", "DefineFont"},
            {"id", f.id},
            {"font_name", f.name},
            {"is_bold", f.bold},
            {"is_italic", f.italic},
            {"is_ansi", f.ansi},
            {"is_small", f.small_text},
            {"is_shift_jis", f.shift_jis},
            {"em_square_size", f.version == 3 ? 20480 : 1024},
            {"glyphs", glyphs(f.glyphs)},
            {"code_units", f.codes}};
  // The layout key exists only if the reader found a layout; when it did not, the corpus's layout
  // is not looked at.
  if (f.layout) {
    json kerning = json::array();
    for (const auto& k : f.layout->kerning)
      kerning.push_back({{"left", k.left}, {"right", k.right}, {"adjustment", k.adjustment}});
    json bounds = json::array();
    for (const auto& b : f.layout->bounds) bounds.push_back(rect(b));
    j["layout"] = {{"ascent", f.layout->ascent},
                   {"descent", f.layout->descent},
                   {"leading", f.layout->leading},
                   {"advances", f.layout->advances},
                   {"bounds", bounds},
                   {"kerning", kerning}};
  }
  return j;
}

// The flags always go in, while each value that depends on a has_ flag goes in only when that flag
// is set, so a default left in an unset field is never held against the corpus.
json edit_text(const DefineEditText& e) {
  static const char* aligns[] = {"Left", "Right", "Center", "Justify"};
  json j = {{"type", "DefineDynamicText"},     {"id", e.id},
            {"bounds", rect(e.bounds)},        {"word_wrap", e.word_wrap},
            {"multiline", e.multiline},        {"password", e.password},
            {"readonly", e.read_only},         {"auto_size", e.auto_size},
            {"no_select", e.no_select},        {"border", e.border},
            {"was_static", e.was_static},      {"html", e.html},
            {"use_glyph_font", e.use_outlines}};
  if (e.has_font) j["font_id"] = e.font_id;
  // The height accompanies a font given by id as well as one given by class name, so either flag
  // brings it in, whereas font_id needs the first.
  if (e.has_font || e.has_font_class) j["font_size"] = e.font_height;
  if (e.has_text_color) j["color"] = rgba(e.color);
  if (e.has_max_length) j["max_length"] = e.max_length;
  if (e.has_layout) {
    // Align indexes four names, 2 being Center; a value of 4 or more reads as Left and stays
    // inside the table.
    j["align"] = e.align < 4 ? aligns[e.align] : "Left";
    j["margin_left"] = e.left_margin;
    j["margin_right"] = e.right_margin;
    j["indent"] = e.indent;
    j["leading"] = e.leading;
  }
  if (e.has_text) j["text"] = e.initial_text;
  return j;
}

// Each record states all four button states, its placement and its blend mode, with no optional
// keys, so every record is compared in full on these fields.
json define_button(const DefineButton& b) {
  json recs = json::array();
  for (const auto& r : b.records) {
    recs.push_back({{"state_up", r.state_up},
                    {"state_over", r.state_over},
                    {"state_down", r.state_down},
                    {"state_hit_test", r.state_hit_test},
                    {"character_id", r.character_id},
                    {"depth", r.depth},
                    {"matrix", matrix(r.matrix)},
                    {"color_transform", cxform(r.color_transform)},
                    {"blend_mode", blend_name(r.blend_mode)}});
  }
  return {{"type", "DefineButton"}, {"id", b.id}, {"track_as_menu", b.track_as_menu}, {"records", recs}};
}

json define_sound(const DefineSound& s) {
  static const char* formats[] = {"UncompressedNativeEndian",
                                  "Adpcm",
                                  "Mp3",
                                  "UncompressedLittleEndian",
                                  "Nellymoser16",
                                  "Nellymoser8",
                                  "Nellymoser"};
  // Nominal rates as the corpus writes them: index 3 is 44000, not 44100. The mask at the lookup
  // keeps the index between 0 and 3.
  static const int rates[] = {5500, 11000, 22000, 44000};
  json j = {{"type", "DefineSound"},
            {"id", s.id},
            {"sound_type", s.type ? "Stereo" : "Mono"},
            {"sound_size", s.size ? 16 : 8},
            {"sound_rate", rates[s.rate & 3]},
            {"sample_count", s.sample_count},
            {"data", hex(s.data)}};
  // Formats 0 to 6 have a name here. A higher one leaves the key out, so the rest of the sound is
  // still compared but its format is not.
  if (s.format < std::size(formats)) j["format"] = formats[s.format];
  return j;
}

json asset_names(const std::vector<AssetName>& names) {
  json j = json::array();
  for (const auto& a : names) j.push_back({{"id", a.id}, {"name", a.name}});
  return j;
}

json define_bits_lossless(const DefineBitsLossless& b) {
  // The corpus keeps the body after the id as one hex string, while the reader has split it into
  // fields, so the head is put together again with the low byte first. Format 5 at 300 by 2 gives
  // 05 2c 01 02 00, since 300 is 0x012c.
  std::vector<std::uint8_t> head = {b.format, static_cast<std::uint8_t>(b.width),
                                    static_cast<std::uint8_t>(b.width >> 8), static_cast<std::uint8_t>(b.height),
                                    static_cast<std::uint8_t>(b.height >> 8)};
  // Only format 3 has a colour table, and only then does its size byte stand between the height
  // and the zlib data. Written for another format, it would shift all the bytes after it.
  if (b.format == 3) head.push_back(b.color_table_size);
  head.insert(head.end(), b.zlib_data.begin(), b.zlib_data.end());
  return {{"type", "DefineBitmap"},
          {"id", b.id},
          {"width", b.width},
          {"height", b.height},
          {"media_type", b.version == 2 ? "image/x-swf-lossless2" : "image/x-swf-lossless"},
          {"data", hex(head)}};
}

// The tag in the corpus's form, holding only the keys this reader delivers; null for tags
// the comparison does not cover.
json expected_form(const Tag& tag) {
  // The lambda names json as its return type because its branches return different things: json
  // values, brace lists and nullptr.
  return std::visit(
      [](const auto& t) -> json {
        using T = std::decay_t<decltype(t)>;
        // The choice has to be made with if constexpr: each branch uses members that only its own
        // type has, and an ordinary if would need all of them to compile for every type. A newly
        // covered tag gets a branch here.
        if constexpr (std::is_same_v<T, DefineShape>) return define_shape(t);
        else if constexpr (std::is_same_v<T, DefineMorphShape>) return define_morph_shape(t);
        else if constexpr (std::is_same_v<T, PlaceObject>) return place_object(t);
        else if constexpr (std::is_same_v<T, DefineText>) return define_text(t);
        else if constexpr (std::is_same_v<T, DefineFont2>) return define_font2(t);
        else if constexpr (std::is_same_v<T, DefineFont>)
          return {{"type", "DefineGlyphFont"}, {"id", t.id}, {"glyphs", glyphs(t.glyphs)}};
        else if constexpr (std::is_same_v<T, DefineEditText>) return edit_text(t);
        else if constexpr (std::is_same_v<T, DefineButton>) return define_button(t);
        else if constexpr (std::is_same_v<T, DefineSound>) return define_sound(t);
        else if constexpr (std::is_same_v<T, DefineBitsLossless>) return define_bits_lossless(t);
        else if constexpr (std::is_same_v<T, DoAction>) return {{"type", "DoAction"}, {"actions", hex(t.actions)}};
        else if constexpr (std::is_same_v<T, DoAbc>) return {{"type", "DoAbc"}, {"data", hex(t.abc)}};
        else if constexpr (std::is_same_v<T, ExportAssets>)
          return {{"type", "ExportAssets"}, {"assets", asset_names(t.assets)}};
        else if constexpr (std::is_same_v<T, SymbolClass>)
          return {{"type", "SymbolClass"}, {"symbols", asset_names(t.symbols)}};
        else if constexpr (std::is_same_v<T, FrameLabel>)
          return {{"type", "FrameLabel"}, {"name", t.name}, {"is_anchor", t.named_anchor}};
        else if constexpr (std::is_same_v<T, SetBackgroundColor>)
          return {{"type", "SetBackgroundColor"}, {"color", rgb(t.color)}};
        else if constexpr (std::is_same_v<T, Metadata>) return {{"type", "Metadata"}, {"metadata", t.text}};
        else if constexpr (std::is_same_v<T, ShowFrame>) return {{"type", "ShowFrame"}};
        else if constexpr (std::is_same_v<T, StartSound>) return {{"type", "StartSound"}, {"sound_id", t.id}};
        else if constexpr (std::is_same_v<T, FileAttributes>) {
          return {{"type", "FileAttributes"},
                  {"use_network", t.use_network()},
                  {"use_relative_urls", t.use_relative_urls()},
                  {"no_cross_domain_caching", t.no_cross_domain_cache()},
                  {"use_as3", t.actionscript3()},
                  {"has_metadata", t.has_metadata()},
                  {"use_gpu", t.use_gpu()},
                  {"use_direct_blit", t.use_direct_blit()}};
        } else if constexpr (std::is_same_v<T, DefineSprite>) {
          // A sprite holds its own tag list, so its children go through expected_form again, to
          // any depth.
          json tags = json::array();
          for (const auto& child : t.tags) {
            // The corpus lists leave the End tag out; keeping it would make this list one longer
            // and fail the length check.
            if (std::holds_alternative<End>(child)) continue;
            json c = expected_form(child);
            // A child that is not covered becomes an empty object rather than being skipped, so
            // the children after it keep their index.
            tags.push_back(c.is_null() ? json::object() : c);
          }
          return {{"type", "DefineSprite"}, {"id", t.id}, {"frame_count", t.frame_count}, {"tags", tags}};
        } else {
          // Becomes a json null, which the tests check for before they compare.
          return nullptr;
        }
      },
      tag.variant());
}

// Every key of `ours` must be in `theirs` with an equal value (objects compared key by key,
// arrays element by element with equal lengths). Failures name the path.
void expect_subset(const json& ours, const json& theirs, const std::string& path = "") {
  // The comparison runs one way: keys found only in the corpus are ignored, which lets the helpers
  // above leave out what the reader does not deliver.
  if (ours.is_object()) {
    if (!theirs.is_object()) {
      ADD_FAILURE() << path << ": expected " << theirs.dump().substr(0, 200) << ", read an object";
      return;
    }
    for (auto& [key, value] : ours.items()) {
      // This check has to come before the lookup below: operator[] on a const json must not be
      // given a key that is absent.
      if (!theirs.contains(key)) {
        ADD_FAILURE() << path << "." << key << ": not in the expected form (read " << value.dump().substr(0, 200)
                      << ")";
        // Goes on with the next key, so one run reports every difference in the object and not
        // just the first.
        continue;
      }
      expect_subset(value, theirs[key], path + "." + key);
    }
  } else if (ours.is_array()) {
    // Lists of different length are reported once and not entered, as their elements would no
    // longer correspond. Dumps are cut to 200 characters to keep the message readable.
    if (!theirs.is_array() || theirs.size() != ours.size()) {
      ADD_FAILURE() << path << ": expected " << theirs.dump().substr(0, 200) << ", read " << ours.dump().substr(0, 200);
      return;
    }
    // The index joins the path, so a failure deep in a movie reads like
    // tags[3].shape.records[0].delta.x.
    for (std::size_t i = 0; i < ours.size(); ++i)
      expect_subset(ours[i], theirs[i], path + "[" + std::to_string(i) + "]");
  } else if (ours != theirs) {
    // Reached for numbers, strings, booleans and null. Numbers compare by value, so an integer
    // here equals the same number written as a float in the corpus.
    ADD_FAILURE() << path << ": expected " << theirs.dump() << ", read " << ours.dump();
  }
}

TEST(SwfCorpusForms, WholeMoviesMatchTheirAst) {
  auto dir = corpus_dir() / "swf" / "open-flash-db-movies";
  int movies = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Entries without an ast.json have nothing to be compared with and do not count towards the
    // total.
    if (!std::filesystem::exists(entry.path() / "ast.json")) continue;
    ++movies;
    SCOPED_TRACE(entry.path().filename().string());
    json ast = corpus_json(entry.path() / "ast.json");
    auto movie = read_movie(corpus_file(entry.path() / "main.swf"));
    ASSERT_TRUE(movie.has_value()) << movie.error();
    EXPECT_TRUE(movie->warnings.empty());
    const json& h = ast["header"];
    EXPECT_EQ(movie->header.version, h["swf_version"].get<int>());
    expect_subset(rect(movie->header.frame_size), h["frame_size"], "header.frame_size");
    EXPECT_EQ(movie->header.frame_rate, h["frame_rate"].get<int>());
    EXPECT_EQ(movie->header.frame_count, h["frame_count"].get<int>());
    // The ast has no End tags, so they are taken out first; the index of a tag then means the same
    // on both sides.
    std::vector<Tag> tags;
    for (const auto& t : movie->tags)
      if (!std::holds_alternative<End>(t)) tags.push_back(t);
    // Must be an ASSERT: the loop below indexes the ast by the position of our tags, and unequal
    // lists would run past its end or pair the wrong tags.
    ASSERT_EQ(tags.size(), ast["tags"].size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      EXPECT_FALSE(tags[i].is_unknown()) << "tag " << i;
      json ours = expected_form(tags[i]);
      // Tags without a form are skipped here, though the check above still requires that they were
      // recognised.
      if (!ours.is_null()) expect_subset(ours, ast["tags"][i], fmt::format("tags[{}]", i));
    }
  }
  // The exact count shows that the loop really visited the movies; adding one to the corpus means
  // changing it.
  EXPECT_EQ(movies, 4);
}

// Single-tag cases: the tag parses (as a recognised tag, without warnings) to its value.
TEST(SwfCorpusForms, SingleTagCasesMatchTheirValues) {
  auto dir = corpus_dir() / "tags";
  int cases = 0;
  for (const auto& group : std::filesystem::directory_iterator(dir)) {
    // These bodies are invalid on purpose and have their own test below.
    if (group.path().filename() == "raw-body") continue;
    for (const auto& c : std::filesystem::directory_iterator(group.path())) {
      ++cases;
      SCOPED_TRACE(group.path().filename().string() + "/" + c.path().filename().string());
      json value = corpus_json(c.path() / "value.json");
      auto input = corpus_file(c.path() / "input.bytes");
      ParseResult parsed = parse_tags(input, 10);
      for (const auto& w : parsed.warnings) ADD_FAILURE() << w;
      // The input is one bare tag with no End after it, so exactly one must come back; the line
      // below reads element 0.
      ASSERT_EQ(parsed.tags.size(), 1u);
      const Tag& tag = parsed.tags[0];
      EXPECT_FALSE(tag.is_unknown()) << "code " << tag.code();
      json ours = expected_form(tag);
      // A tag without a form here must be one the reader keeps raw. If the reader starts to parse
      // such a tag into its own type, this fails until expected_form gains a branch for it.
      if (ours.is_null()) {
        EXPECT_TRUE(std::holds_alternative<RawTag>(tag)) << value["type"];
      } else {
        expect_subset(ours, value);
      }
    }
  }
  // A lower bound, so new cases can be added freely while an emptied directory is still noticed.
  EXPECT_GE(cases, 35);
}

// Invalid bodies: each is survived and comes back with its code and bytes; where the body
// cannot be read as its tag, as an unknown tag with a warning. The bodies that are
// damaged only in what the reader keeps raw (picture data, a string of a raw tag) are
// delivered as their tag.
TEST(SwfCorpusForms, InvalidBodiesAreSurvived) {
  // Only the names matter, since the lookup below is contains and the value is never read. A name
  // listed here must come back as its tag without warnings; a damaged case left out must come back
  // unknown with one warning.
  const std::map<std::string, bool> delivered_as_tag = {
      {"incomplete-bitmap", true},  // DefineBits: the picture bytes are the decoder's concern
      {"invalid-define-bits-jpeg2-type", true},
      {"invalid-gif-header", true},
      {"invalid-jpeg-data", true},
      {"jpeg-soi-only", true},
      {"invalid-csm-text-settings", true},  // CSMTextSettings and Protect are kept raw
      {"unknown-grid-fitting", true},
      {"non-utf8-string", true},
      // The start shape is what the engine draws; end edges that do not pair with it are
      // delivered as read.
      {"unmatched-morph-shape-record-pair", true},
  };
  auto dir = corpus_dir() / "tags" / "raw-body";
  int cases = 0;
  for (const auto& c : std::filesystem::directory_iterator(dir)) {
    ++cases;
    std::string name = c.path().filename().string();
    SCOPED_TRACE(name);
    json value = corpus_json(c.path() / "value.json");
    ParseResult parsed = parse_tags(corpus_file(c.path() / "input.bytes"), 10);
    // Even a body that cannot be read yields one tag, so the damage neither drops the tag nor adds
    // another.
    ASSERT_EQ(parsed.tags.size(), 1u);
    const Tag& tag = parsed.tags[0];
    EXPECT_EQ(tag.code(), value["code"].get<int>());
    bool as_tag = delivered_as_tag.contains(name);
    // Two kinds of case meet here: listed bodies, and codes the reader does not know at all. The
    // latter come back unknown too, but without a warning, because nothing went wrong in reading
    // them.
    if (as_tag || !is_known_tag(tag.code())) {
      EXPECT_EQ(tag.is_unknown(), !is_known_tag(tag.code()));
      EXPECT_TRUE(parsed.warnings.empty());
    } else {
      // Stops the test before std::get below, which would throw if the tag were held as anything
      // but UnknownTag.
      ASSERT_TRUE(tag.is_unknown()) << "a damaged body was accepted";
      // The kept bytes must be the whole original body, not just the part before the point where
      // reading failed.
      EXPECT_EQ(hex(std::get<UnknownTag>(tag).data), value["data"].get<std::string>());
      ASSERT_EQ(parsed.warnings.size(), 1u);
      EXPECT_NE(parsed.warnings[0].find("kept as unknown"), std::string::npos) << parsed.warnings[0];
    }
  }
  // Counts every directory, whichever branch it took, so a case added to or lost from the corpus
  // shows up here.
  EXPECT_EQ(cases, 22);
}
}  // namespace
}  // namespace kestrel::test
