#pragma once
// Small movies that ask for a great deal of memory or time: a few bytes each that declare huge
// pictures, bodies, texts or shapes. The memory tests load them under an address-space limit
// and movie_load_bench prints what each one costs.

#include "swf/reader.h"

#include <string>
#include <vector>

namespace kestrel::test {

struct HostileMovie {
  std::string name;
  swf::Bytes file;
  // A flood of more tags than the reader's tag budget: every opening refuses it.
  bool beyond_tag_budget = false;
};

// Every movie of the memory table, in a fixed order: blank lossless pictures, a JPEG stream with
// an overstated frame header, a PNG with a huge header and no data, CWS and ZWS bodies of zeros,
// a text of tens of millions of glyph entries, the one-million-edge staircase, an edit text of a
// million characters (also in a font of 65 535 kerning pairs), floods of empty tags beyond and
// within the reader's tag budget, and floods of empty tags, ShowFrames and PlaceObject2 moves just
// under it.
std::vector<HostileMovie> hostile_movies();

// A CWS movie of `count` empty tags of `code` after the tags `head`, then a ShowFrame and End:
// two bytes of body per tag, a thousandth of that once compressed.
swf::Bytes empty_tag_flood(std::uint16_t code, std::uint32_t count, const swf::Bytes& head = {});
// The same with `count` copies of one encoded tag, `tag`.
swf::Bytes tag_flood(const swf::Bytes& tag, std::uint32_t count, const swf::Bytes& head = {});

// A square placed at depth 1, then `count` PlaceObject2 moves of it that change nothing, all in
// one frame (CWS).
swf::Bytes move_flood(std::uint32_t count);

// A CWS movie whose body inflates to 500 MiB of zeros (one End tag, then padding).
swf::Bytes zero_body_cws();

// One DefineShape of a million one-twip steps (or, with `sawtooth`, as many one-twip teeth) placed
// to fill the 550 × 400 stage: thin triangles that each span the whole height, or short ones.
swf::Bytes staircase_movie(bool sawtooth = false);

// A 100 × 30 px edit text of `characters` letters A at 20 px, in an embedded font whose A is a bar:
// one line, or with `lines` above 1, that many lines of equal length in a multiline field. With
// `kerning_pairs`, the font carries that many kerning pairs of 8-bit codes, the pair A A last.
swf::Bytes long_edit_text_movie(std::uint32_t characters, std::uint32_t lines = 1, std::uint16_t kerning_pairs = 0);

// The same picture as a PNG or as a JPEG whose header states another size.
swf::Bytes png_with_size(std::uint32_t width, std::uint32_t height);
swf::Bytes jpeg_claiming(std::uint32_t width, std::uint32_t height);

}  // namespace kestrel::test
