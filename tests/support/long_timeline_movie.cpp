#include "support/long_timeline_movie.h"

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

}  // namespace kestrel::test
