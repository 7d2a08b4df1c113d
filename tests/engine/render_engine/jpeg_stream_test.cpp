#include "engine/render_engine/jpeg_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {
namespace {

using FramePictures = std::vector<std::shared_ptr<const FrameBitmap>>;

std::shared_ptr<const FrameBitmap> picture(std::uint16_t bitmap_id, std::uint32_t width, std::uint8_t value) {
  auto p = std::make_shared<FrameBitmap>();
  p->width = width;
  p->height = 1;
  p->bitmap_id = bitmap_id;
  p->pixels = share_pixels(std::vector<std::uint8_t>(std::size_t{width} * 4, value));
  return p;
}

Character::Bitmap dictionary_bitmap(std::uint16_t id) {
  return {share_pixels(std::vector<std::uint8_t>(4, 7)), 1, 1, id};
}

TEST(JpegStream, IsFoundOnlyWhereSomeFrameShowsAPicture) {
  struct Case {
    const char* name;
    FramePictures frames;
    bool found;
  };
  const std::vector<Case> cases = {
      {"no frames", {}, false},
      {"frames without a picture", {nullptr, nullptr}, false},
      {"one picture late in the movie", {nullptr, nullptr, picture(1, 1, 10)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = JpegStream::find(c.frames);
    EXPECT_EQ(stream.has_value(), c.found);
    // Nothing is shown before the first frame is.
    if (stream) {
      EXPECT_EQ(stream->picture(), nullptr);
    }
  }
}

// A frame without a picture of its own leaves the one shown before it in place, as does a frame
// past the end; a picture replaces its own bitmap id only.
TEST(JpegStream, EachFrameShowsItsPictureOrKeepsTheLastOne) {
  const auto first = picture(1, 1, 10);
  const auto second = picture(1, 2, 20);
  const auto other = picture(2, 3, 30);
  const FramePictures frames = {nullptr, first, nullptr, second, other};
  auto stream = JpegStream::find(frames);
  ASSERT_TRUE(stream);
  struct Step {
    std::uint32_t frame;
    const FrameBitmap* shown_now;  // what show gives back
    const FrameBitmap* picture;    // what is shown after it
    const FrameBitmap* bitmap_1;   // what bitmap id 1 is drawn with; null: the dictionary's own
    const FrameBitmap* bitmap_2;
  };
  const std::vector<Step> steps = {
      {0, nullptr, nullptr, nullptr, nullptr},
      {1, first.get(), first.get(), first.get(), nullptr},
      {2, nullptr, first.get(), first.get(), nullptr},
      {3, second.get(), second.get(), second.get(), nullptr},
      {4, other.get(), other.get(), second.get(), other.get()},
      {5, nullptr, other.get(), second.get(), other.get()},
      {1, first.get(), first.get(), first.get(), other.get()},
  };
  const Character::Bitmap own_1 = dictionary_bitmap(1);
  const Character::Bitmap own_2 = dictionary_bitmap(2);
  const Character::Bitmap own_3 = dictionary_bitmap(3);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frame);
    EXPECT_EQ(stream->show(step.frame, frames), step.shown_now);
    EXPECT_EQ(stream->picture(), step.picture);
    struct Drawn {
      const Character::Bitmap* own;
      const FrameBitmap* replacement;  // null: drawn as it is
    };
    const std::vector<Drawn> drawn_bitmaps = {{&own_1, step.bitmap_1}, {&own_2, step.bitmap_2}, {&own_3, nullptr}};
    for (const auto& [own, replacement] : drawn_bitmaps) {
      SCOPED_TRACE(own->id);
      const Character::Bitmap drawn = stream->drawn_bitmap(*own);
      EXPECT_EQ(drawn.id, own->id);
      // The picture's pixels are shared, never copied.
      const SharedPixels& want = replacement != nullptr ? replacement->pixels : own->pixels;
      EXPECT_EQ(drawn.pixels, want);
      EXPECT_EQ(drawn.width, replacement != nullptr ? replacement->width : own->width);
      EXPECT_EQ(drawn.height, replacement != nullptr ? replacement->height : own->height);
    }
  }
}

}  // namespace
}  // namespace kestrel
