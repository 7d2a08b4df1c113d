#include "support/long_timeline_movie.h"

#include "support/sound_movies.h"
#include "support/swf_builder.h"

namespace kestrel::test {

namespace {

// Depth d's square sits on a 100-column grid, 30 twips apart.
swf::Matrix grid_position(std::uint16_t depth) {
  swf::Matrix m;
  m.tx = static_cast<std::int32_t>((depth - 1) % 100) * 30;
  m.ty = static_cast<std::int32_t>((depth - 1) / 100) * 30;
  return m;
}

}  // namespace

swf::Bytes long_timeline_movie(std::uint16_t depths, std::uint16_t frames) {
  constexpr std::uint16_t kMovesPerFrame = 10;
  SwfBuilder builder;
  builder.add(rect_shape(1, {0, 20, 0, 20}, {30, 90, 200, 255}));
  for (std::uint16_t d = 1; d <= depths; ++d) builder.add(place(1, d, grid_position(d)));
  builder.show_frame();
  for (std::uint32_t f = 1; f < frames; ++f) {
    for (std::uint16_t k = 0; k < kMovesPerFrame && depths > 0; ++k) {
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
  builder.frame_rate(30 * 256);
  if (looping_sound) {
    constexpr double kToneSeconds = 2.0;
    constexpr std::uint16_t kSoundId = 100;
    builder.add(pcm_sound(kSoundId, tone(440, 44100, kToneSeconds), 3));
    swf::SoundInfo info;
    info.loop_count = static_cast<std::uint16_t>(frames / (30 * kToneSeconds) + 1);
    builder.add(start_sound(kSoundId, info));
  }
  const swf::Rgba colours[] = {{200, 40, 40, 255}, {40, 160, 60, 255}, {40, 70, 200, 255}, {230, 200, 40, 255}};
  for (std::uint16_t i = 0; i < 4; ++i) builder.add(rect_shape(i + 1, {0, 900, 0, 900}, colours[i]));
  // Square d runs over the stage, bouncing off its edges, at a speed and angle of its own.
  const auto position = [](std::uint16_t d, std::uint32_t f) {
    const auto bounce = [](std::int64_t p, std::int64_t span) {
      const std::int64_t m = p % (2 * span);
      return static_cast<std::int32_t>(m < span ? m : 2 * span - m);
    };
    swf::Matrix m;
    m.tx = bounce(std::int64_t{d} * 977 + std::int64_t{f} * (40 + d * 7), 11000 - 900);
    m.ty = bounce(std::int64_t{d} * 613 + std::int64_t{f} * (25 + d * 5), 8000 - 900);
    return m;
  };
  for (std::uint16_t d = 1; d <= kSquares; ++d) {
    builder.add(place(static_cast<std::uint16_t>(d % 4 + 1), d, position(d, 0)));
  }
  builder.show_frame();
  for (std::uint32_t f = 1; f < frames; ++f) {
    for (std::uint16_t d = 1; d <= kSquares; ++d) {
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
  return builder.fws();
}

}  // namespace kestrel::test
