#pragma once
// A movie whose timeline is long and crowded: `depths` small squares placed in the first frame,
// then in every later frame a few of them placed again where they already are (PlaceObject2
// moves that change nothing), so every frame has display-list entries but the stage keeps one
// state. Its cost to prepare any frame should not depend on how many frames follow it.

#include "swf/reader.h"

#include <cstdint>

namespace kestrel::test {

swf::Bytes long_timeline_movie(std::uint16_t depths, std::uint16_t frames);

// A crowd: `depths` small squares placed in the first frame, then every one of them moved by a
// twip in each later frame, so that each frame holds `depths` moves and a stage of its own (10 000
// squares over 300 frames make 3 010 301 tags, as a long movie may hold).
swf::Bytes crowd_movie(std::uint16_t depths, std::uint16_t frames);

// A silent animation at 30 frames per second on the 550 × 400 stage: a few dozen squares of
// several colours, each moving on its own path in every frame, so that every frame differs and
// an encoder has real work; for timing whole conversions of a long movie. With `looping_sound`
// its first frame also starts a two-second tone (uncompressed 16-bit mono at 44.1 kHz) that loops
// to the movie's end, so that the conversion builds a sound track as long as the movie.
swf::Bytes moving_squares_movie(std::uint16_t frames, bool looping_sound = false);

// `count` octagons about 34 px across (four colours, six triangles each) on a 1280 × 720 stage
// at 30 frames per second, every one placed again in every frame: with `moving` each drifts by
// a few twips a frame (a fraction of a pixel, so that the sub-pixel part of its place changes),
// otherwise each is placed where it already is. The two differ only in where the shapes are, so
// their frames cost the same to read; for timing the drawing of moving against standing shapes.
swf::Bytes octagons_movie(std::uint16_t count, std::uint16_t frames, bool moving);

// One stage-sized square placed at depths 1 to `depths` of the one frame (the default 550 × 400
// stage): a frame of many large fills, whose drawing takes seconds for a few thousand depths.
swf::Bytes stacked_squares_movie(std::uint16_t depths);

}  // namespace kestrel::test
