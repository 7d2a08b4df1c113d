/*
 * Generates animated movies for timing, each from a first frame that places shapes at depths
 * counted from 1 and later frames that move them by depth. Positions are computed from depth and
 * frame number alone, so a frame never depends on a sum built up over earlier ones. Two of the
 * movies share add_moves, to which they pass the same position function that placed their first
 * frame.
 */
#include "support/long_timeline_movie.h"

#include "support/sound_movies.h"
#include "support/swf_builder.h"

#include <array>
#include <cmath>

namespace kestrel::test {

namespace {

// Depth d's square sits on a 100-column grid, 30 twips apart.
swf::Matrix grid_position(std::uint16_t depth) {
  // Depth 100 lands at (2970, 0) and depth 101 starts the next row at (0, 30). Depths start at 1;
  // 0 would give a negative column.
  swf::Matrix m;
  m.tx = static_cast<std::int32_t>((depth - 1) % 100) * 30;
  m.ty = static_cast<std::int32_t>((depth - 1) / 100) * 30;
  return m;
}

// Frames 1 to frames − 1, each moving depths 1 to count to position(depth, frame).
template <class Position>
void add_moves(SwfBuilder& builder, std::uint16_t count, std::uint32_t frames, const Position& position) {
  // Starts at 1 because the caller has already built frame 0 with its placements; with `frames` 0
  // or 1 nothing is added.
  for (std::uint32_t f = 1; f < frames; ++f) {
    for (std::uint16_t d = 1; d <= count; ++d) {
      swf::PlaceObject move;
      move.code = 26;
      move.version = 2;
      move.move = true;
      move.depth = d;
      move.matrix = position(d, f);
      builder.add(move);
    }
    builder.show_frame();
  }
}

}  // namespace

swf::Bytes long_timeline_movie(std::uint16_t depths, std::uint16_t frames) {
  constexpr std::uint16_t kMovesPerFrame = 10;
  SwfBuilder builder;
  builder.add(rect_shape(1, {0, 20, 0, 20}, {30, 90, 200, 255}));
  for (std::uint16_t d = 1; d <= depths; ++d) builder.add(place(1, d, grid_position(d)));
  builder.show_frame();
  for (std::uint32_t f = 1; f < frames; ++f) {
    // The test on `depths` also guards the remainder below against division by zero.
    for (std::uint16_t k = 0; k < kMovesPerFrame && depths > 0; ++k) {
      // Walks through the depths ten at a time and wraps round: with 25 depths, frame 1 moves 11
      // to 20 and frame 2 moves 21 to 25, then 1 to 5. With fewer than ten depths, some are moved
      // more than once in a frame.
      const auto depth = static_cast<std::uint16_t>((f * kMovesPerFrame + k) % depths + 1);
      swf::PlaceObject move;
      move.code = 26;
      move.version = 2;
      move.move = true;
      move.depth = depth;
      move.matrix = grid_position(depth);
      builder.add(move);
    }
    builder.show_frame();
  }
  return builder.fws();
}

swf::Bytes crowd_movie(std::uint16_t depths, std::uint16_t frames) {
  SwfBuilder builder;
  builder.frame_count(frames);
  builder.add(rect_shape(1, {0, 20, 0, 20}, {30, 90, 200, 255}));
  for (std::uint16_t d = 1; d <= depths; ++d) builder.add(place(1, d, grid_position(d)));
  builder.show_frame();
  for (std::uint32_t f = 1; f < frames; ++f) {
    for (std::uint16_t d = 1; d <= depths; ++d) {
      swf::PlaceObject move;
      move.code = swf::TagCode::PlaceObject2;
      move.version = 2;
      move.move = true;
      move.depth = d;
      move.matrix = grid_position(d);
      // An offset from the grid place, not from the last frame: in frame 5 each square stands 5
      // twips right of its start.
      move.matrix->tx += static_cast<std::int32_t>(f);
      builder.add(move);
    }
    builder.show_frame();
  }
  return builder.cws();
}

swf::Bytes moving_squares_movie(std::uint16_t frames, bool looping_sound) {
  constexpr std::uint16_t kSquares = 40;
  SwfBuilder builder;
  // The rate is 8.8 fixed point, so 30 * 256 means 30 frames per second.
  builder.frame_rate(30 * 256);
  if (looping_sound) {
    constexpr double kToneSeconds = 2.0;
    constexpr std::uint16_t kSoundId = 100;
    builder.add(pcm_sound(kSoundId, tone(440, 44100, kToneSeconds), 3));
    swf::SoundInfo info;
    // Rounding down after adding 1 still covers the movie: 900 frames last 30 seconds and get 16
    // loops, 32 seconds of tone.
    info.loop_count = static_cast<std::uint16_t>(frames / (30 * kToneSeconds) + 1);
    builder.add(start_sound(kSoundId, info));
  }
  const swf::Rgba colours[] = {{200, 40, 40, 255}, {40, 160, 60, 255}, {40, 70, 200, 255}, {230, 200, 40, 255}};
  for (std::uint16_t i = 0; i < 4; ++i) builder.add(rect_shape(i + 1, {0, 900, 0, 900}, colours[i]));
  // Square d runs over the stage, bouncing off its edges, at a speed and angle of its own.
  const auto position = [](std::uint16_t d, std::uint32_t f) {
    // Folds a steadily growing distance into a run to and fro between 0 and `span`. With span
    // 10100, a distance of 12000 gives 20200 - 12000 = 8200, on the way back. `p` must not be
    // negative.
    const auto bounce = [](std::int64_t p, std::int64_t span) {
      const std::int64_t m = p % (2 * span);
      return static_cast<std::int32_t>(m < span ? m : 2 * span - m);
    };
    swf::Matrix m;
    // The span is the stage size less the square's 900 twips, which keeps the whole square on the
    // stage.
    m.tx = bounce(std::int64_t{d} * 977 + std::int64_t{f} * (40 + d * 7), 11000 - 900);
    m.ty = bounce(std::int64_t{d} * 613 + std::int64_t{f} * (25 + d * 5), 8000 - 900);
    return m;
  };
  for (std::uint16_t d = 1; d <= kSquares; ++d) {
    builder.add(place(static_cast<std::uint16_t>(d % 4 + 1), d, position(d, 0)));
  }
  builder.show_frame();
  add_moves(builder, kSquares, frames, position);
  return builder.fws();
}

swf::Bytes stacked_squares_movie(std::uint16_t depths) {
  SwfBuilder builder;
  builder.add(rect_shape(1, {0, 11000, 0, 8000}, {30, 90, 200, 255}));
  // A 32-bit counter can pass 65535, where a 16-bit one would wrap to 0 and the loop would not
  // end.
  for (std::uint32_t d = 1; d <= depths; ++d) builder.add(place(1, static_cast<std::uint16_t>(d)));
  builder.show_frame();
  return builder.fws();
}

swf::Bytes octagons_movie(std::uint16_t count, std::uint16_t frames, bool moving) {
  SwfBuilder builder;
  builder.stage({0, 1280 * 20, 0, 720 * 20});
  builder.frame_rate(30 * 256);
  const swf::Rgba colours[] = {{200, 40, 40, 255}, {40, 160, 60, 255}, {40, 70, 200, 255}, {230, 200, 40, 255}};
  // A regular octagon of radius 340 twips around (340, 340), its corners rounded to whole twips.
  constexpr double kRadius = 340.0;
  constexpr double kPi = 3.14159265358979323846;
  std::array<swf::Point, 8> corners;
  for (std::size_t k = 0; k < 8; ++k) {
    // Starting at an eighth of pi puts corners on either side of each axis, so the octagon has
    // flat sides left, right, top and bottom. Corner 0 comes to (654, 470).
    const double angle = kPi / 8 + kPi / 4 * static_cast<double>(k);
    corners[k] = {static_cast<std::int32_t>(std::lround(kRadius + kRadius * std::cos(angle))),
                  static_cast<std::int32_t>(std::lround(kRadius + kRadius * std::sin(angle)))};
  }
  for (std::uint16_t i = 0; i < 4; ++i) {
    swf::DefineShape s = rect_shape(static_cast<std::uint16_t>(i + 1), {0, 680, 0, 680}, colours[i]);
    // Keeps only the first record, the style change that selects the fill, and drops the
    // rectangle's edges so that the octagon's can follow.
    s.shape.records.resize(1);
    std::get<swf::StyleChange>(s.shape.records[0]).move_to = corners[0];
    for (std::size_t k = 1; k <= 8; ++k) {
      const swf::Point& from = corners[k - 1];
      const swf::Point& to = corners[k % 8];
      // Edges are differences of the rounded corners, and k % 8 leads back to corner 0, so they
      // add up to zero and the outline closes exactly.
      s.shape.records.emplace_back(swf::StraightEdge{to.x - from.x, to.y - from.y});
    }
    builder.add(s);
  }
  // Octagon d starts on a grid over the stage and, when moving, drifts at a speed of its own.
  const auto position = [&](std::uint16_t d, std::uint32_t f) {
    swf::Matrix m;
    const std::int32_t step = moving ? static_cast<std::int32_t>(f) : 0;
    // The drift is 3 to 9 twips a frame across and 2 to 6 down, without a bounce, so a long movie
    // carries octagons off the stage. When not moving, `step` is 0 and each frame repeats the same
    // matrix.
    m.tx = static_cast<std::int32_t>((d * 797) % (1240 * 20)) + step * (3 + d % 7);
    m.ty = static_cast<std::int32_t>((d * 331) % (680 * 20)) + step * (2 + d % 5);
    return m;
  };
  for (std::uint16_t d = 1; d <= count; ++d) {
    builder.add(place(static_cast<std::uint16_t>(d % 4 + 1), d, position(d, 0)));
  }
  builder.show_frame();
  add_moves(builder, count, frames, position);
  return builder.fws();
}

}  // namespace kestrel::test
