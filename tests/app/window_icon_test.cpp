#include "app/window_icon.h"

#include "app/embedded_assets.h"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

struct Pixel {
  int x, y;
};

std::uint8_t alpha_at(const IconImage& image, Pixel p) {
  return image.rgba
      [(static_cast<std::size_t>(p.y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(p.x)) * 4 + 3];
}

// The icon is a square with rounded corners on a clear ground: in every image the four corner
// pixels are fully transparent and the middle of each edge is opaque; in the 16-pixel one, which
// the window shows, the pixels beside each corner are partly transparent (the smoothed arc).
TEST(Icon, EveryImageHasClearCornersAndTheSmallestASmoothedArc) {
  auto ico = find_ui_asset("/icon.ico");
  ASSERT_TRUE(ico);
  ASSERT_EQ(icon_image_count(ico->bytes), 6u);
  const int sides[] = {16, 32, 48, 64, 128, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(sides[i]);
    auto image = icon_image(ico->bytes, i);
    ASSERT_TRUE(image) << image.error();
    const int s = sides[i];
    ASSERT_EQ(image->width, s);
    ASSERT_EQ(image->height, s);
    const int last = s - 1;
    for (Pixel corner : {Pixel{0, 0}, Pixel{last, 0}, Pixel{0, last}, Pixel{last, last}}) {
      EXPECT_EQ(alpha_at(*image, corner), 0) << "corner " << corner.x << "," << corner.y;
    }
    for (Pixel edge : {Pixel{s / 2, 0}, Pixel{0, s / 2}, Pixel{last, s / 2}, Pixel{s / 2, last}, Pixel{s / 2, s / 2}}) {
      EXPECT_EQ(alpha_at(*image, edge), 255) << "pixel " << edge.x << "," << edge.y;
    }
    if (s != 16) continue;
    for (Pixel beside : {Pixel{1, 0}, Pixel{0, 1}, Pixel{last - 1, 0}, Pixel{last, 1}, Pixel{0, last - 1},
                         Pixel{1, last}, Pixel{last, last - 1}, Pixel{last - 1, last}}) {
      const int a = alpha_at(*image, beside);
      EXPECT_GT(a, 0) << "pixel " << beside.x << "," << beside.y;
      EXPECT_LT(a, 255) << "pixel " << beside.x << "," << beside.y;
    }
  }
  // The window's icon is the first image.
  auto window = window_icon();
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->rgba, icon_image(ico->bytes, 0)->rgba);
}

}  // namespace
}  // namespace kestrel::app
