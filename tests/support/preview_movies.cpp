/*
 * Builds a movie by chaining tags onto a SwfBuilder: stage, optional sound head, shape and
 * placement, then one frame after another. The shape is placed once, before the first frame ends,
 * and no later tag moves or removes it.
 */
#include "support/preview_movies.h"

#include "support/swf_builder.h"

#include <fstream>

namespace kestrel::test {

std::vector<std::uint8_t> preview_movie(const PreviewMovie& m) {
  // SWF measures in twips, 20 to a pixel, so 64 pixels become 1280. The frame rate below is 8.8
  // fixed point.
  const auto w = static_cast<std::int32_t>(m.width * 20);
  const auto h = static_cast<std::int32_t>(m.height * 20);
  SwfBuilder b;
  b.stage({0, w, 0, h}).frame_rate(12 << 8);
  if (m.sound) {
    swf::SoundStreamHead head;
    head.playback_rate = head.stream_rate = 1;  // 11 kHz
    head.playback_size = head.stream_size = 1;  // 16-bit
    head.stream_format = 3;                     // uncompressed, little-endian
    head.sample_count = 460;
    b.add(head);
  }
  b.add(rect_shape(1, {0, w / 2, 0, h / 2}, {255, 0, 0, 255})).add(place(1, 1));
  for (std::uint16_t f = 0; f < m.frames; ++f) {
    if (m.sound) {
      swf::SoundStreamBlock block;
      for (int i = 0; i < 460; ++i) {
        // A sawtooth that climbs from -16000 to 15200 in steps of 800 and starts over every 40
        // samples.
        const auto s = static_cast<std::int16_t>((i % 40) * 800 - 16000);
        block.data.push_back(static_cast<std::uint8_t>(s));
        block.data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
      }
      b.add(block);
    }
    b.show_frame();
  }
  return b.end().fws();
}

std::filesystem::path write_preview_movie(const std::filesystem::path& path, const PreviewMovie& movie) {
  std::filesystem::create_directories(path.parent_path());
  const auto bytes = preview_movie(movie);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

}  // namespace kestrel::test
