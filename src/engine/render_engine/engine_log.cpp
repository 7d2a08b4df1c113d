/*
 * Writes a debug summary of a loaded movie to the engine log: its timeline figures, the start of
 * its first frame and its characters in id order. The one entry point checks the log level, then
 * hands the first frame's items and each chosen character to helpers that pick a line format by
 * the type held in the variant. Fixed caps bound the output, so a movie with thousands of tags or
 * characters still gives a short listing. Nothing in the movie is changed.
 */
#include "engine/render_engine/engine_log.h"

#include "base/log.h"
#include "base/overloaded.h"

#include <algorithm>
#include <vector>

namespace kestrel {

namespace {

constexpr std::size_t kFrameItemsShown = 10;
constexpr std::size_t kCharactersShown = 20;
// Counts the items looked at, not the lines written, since other kinds of item pass silently.
constexpr std::size_t kSpriteItemsShown = 5;

// Prints the leading items by index and sums up the rest. With 14 items, indexes 0 to 9 are listed
// and the last line says 4 more; with 10 or fewer there is no such line.
void log_frame_items(const FrameItems& items) {
  log::debug(kEngineTarget, "[RenderEngine] Frame 0 tags ({}):", items.size());
  for (std::size_t i = 0; i < std::min(items.size(), kFrameItemsShown); ++i) {
    std::visit(Overloaded{
                   [i](const FrameItem::Place& p) {
                     log::debug(kEngineTarget, "  [{}] PlaceObject: action={}, depth={}, has_matrix={}, name={}", i,
                                describe_place_action(p.action), p.depth, p.matrix.has_value(),
                                p.name.value_or("None"));
                   },
                   [i](const FrameItem::Remove& r) {
                     log::debug(kEngineTarget, "  [{}] RemoveObject: depth={}, char_id={}", i, r.depth,
                                r.character_id ? std::to_string(*r.character_id) : std::string("None"));
                   },
                   [i](const FrameItem::ShowFrame&) { log::debug(kEngineTarget, "  [{}] ShowFrame", i); },
                   [i](const auto&) { log::debug(kEngineTarget, "  [{}] Other tag", i); },
               },
               items[i].value);
  }
  if (items.size() > kFrameItemsShown) {
    log::debug(kEngineTarget, "  ... and {} more tags", items.size() - kFrameItemsShown);
  }
}

// The visitor has no catch-all, unlike the one for frame items, so a new kind of character does
// not compile until it gets a case here.
void log_character(const Character& c) {
  std::visit(Overloaded{
                 [](const Character::Shape& s) {
                   log::debug(kEngineTarget, "  Character {} = Shape ({} records, {} fills, {} lines)", s.id,
                              s.records.size(), s.fill_styles.size(), s.line_styles.size());
                 },
                 [](const Character::Sprite& s) {
                   log::debug(kEngineTarget, "  Character {} = Sprite ({} frames, {} frame_tag groups)", s.id,
                              s.num_frames, s.frames.size());
                   // front() on an empty vector is undefined, so a sprite without frames stops
                   // after its summary line.
                   if (s.frames.empty()) return;
                   const FrameItems& first = s.frames.front();
                   for (std::size_t i = 0; i < std::min(first.size(), kSpriteItemsShown); ++i) {
                     // get yields null for an item of another kind. If two of the first five items
                     // are placements, two lines appear, even when more placements follow.
                     if (const auto* p = first[i].get<FrameItem::Place>()) {
                       log::debug(kEngineTarget, "    Sprite inner PlaceObject: action={}, depth={}",
                                  describe_place_action(p->action), p->depth);
                     }
                   }
                 },
                 [](const Character::Bitmap& b) {
                   log::debug(kEngineTarget, "  Character {} = Bitmap ({}x{}, {} bytes RGBA)", b.id, b.width, b.height,
                              b.rgba().size());
                 },
                 [](const Character::Text& t) {
                   log::debug(kEngineTarget, "  Character {} = Text bounds=({:.0f},{:.0f},{:.0f},{:.0f}) editable={}",
                              t.id, t.bounds.x, t.bounds.y, t.bounds.width, t.bounds.height, t.is_edit_text);
                 },
                 [](const Character::VideoStream& v) {
                   log::debug(kEngineTarget, "  Character {} = VideoStream ({}x{}, {} frames, codec={})", v.id, v.width,
                              v.height, v.num_frames, v.codec);
                 },
                 [](const Character::Font& f) {
                   log::debug(kEngineTarget, "  Character {} = Font '{}' ({} glyphs, has_layout={})", f.id, f.name,
                              f.glyph_shapes.size(), f.has_layout);
                 },
                 [](const Character::Button& b) {
                   log::debug(kEngineTarget, "  Character {} = Button ({} up records)", b.id, b.records.size());
                 },
             },
             c.value);
}

}  // namespace

void log_movie_details(const SwfMovie& movie) {
  // Leaves before the ids are copied and sorted, so a run without debug logging doesn't pay for
  // them.
  if (!log::enabled(log::Level::Debug)) return;
  const Rgba8& bg = movie.background;
  log::debug(kEngineTarget, "[RenderEngine] Timeline: {} frames parsed, total_frames={}, background=[{},{},{},{}]",
             movie.frames.size(), movie.total_frames, bg.r, bg.g, bg.b, bg.a);
  if (!movie.frames.empty()) log_frame_items(movie.frames.front());

  std::vector<std::uint16_t> ids;
  ids.reserve(movie.characters.size());
  for (const auto& entry : movie.characters) ids.push_back(entry.first);
  // Sorting makes the capped listing show the 20 lowest ids, whatever order the character table is
  // walked in.
  std::sort(ids.begin(), ids.end());
  // at() finds every id, as the ids were just taken from this same table.
  for (std::size_t i = 0; i < std::min(ids.size(), kCharactersShown); ++i) log_character(movie.characters.at(ids[i]));
  if (ids.size() > kCharactersShown) {
    log::debug(kEngineTarget, "  ... and {} more characters", ids.size() - kCharactersShown);
  }
}

}  // namespace kestrel
