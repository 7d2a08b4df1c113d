// GIF through giflib: the first picture of the file, drawn on its logical screen, pixels outside
// the picture or of the transparent index left fully transparent. Rows are read one at a time,
// so nothing is allocated from a size before the limits have been checked.

#include "engine/image/image_codec_detail.h"

#include <gif_lib.h>

#include <cstring>

namespace kestrel::image::detail {
namespace {

struct MemoryStream {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int size) {
  auto* s = static_cast<MemoryStream*>(gif->UserData);
  if (size <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s->data.size() - s->position);
  std::memcpy(out, s->data.data() + s->position, n);
  s->position += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* g) const noexcept {
    int error = 0;
    DGifCloseFile(g, &error);
  }
};

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF decode failed";
}

// The transparent index of a Graphic Control Extension, or -1.
int transparent_index(const GifByteType* ext) {
  if (ext && ext[0] >= 4 && (ext[1] & 0x01)) return ext[4];
  return -1;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_gif(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  MemoryStream stream{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&stream, read_bytes, &error));
  if (!gif) return std::unexpected(gif_error(error));

  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected(std::string("GIF holds no image"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparent_index(ext);
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    break;
  }

  const GifImageDesc& desc = gif->Image;
  const std::int64_t left = desc.Left, top = desc.Top, w = desc.Width, h = desc.Height;
  // A screen of size 0 (seen in the wild) means the picture's own size.
  const std::int64_t screen_w = gif->SWidth > 0 ? gif->SWidth : left + w;
  const std::int64_t screen_h = gif->SHeight > 0 ? gif->SHeight : top + h;
  if (auto bad = check_dimensions(static_cast<std::uint64_t>(screen_w), static_cast<std::uint64_t>(screen_h), limits)) {
    return std::unexpected(*bad);
  }
  if (w <= 0 || h <= 0) return std::unexpected(std::string("GIF image has zero size"));
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return std::unexpected(std::string("GIF has no colour map"));

  RgbaImage image;
  image.width = static_cast<std::uint32_t>(screen_w);
  image.height = static_cast<std::uint32_t>(screen_h);
  image.rgba.assign(rgba_size(image.width, image.height), 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(w));

  auto put_row = [&](std::int64_t row) {
    const std::int64_t y = top + row;
    if (y < 0 || y >= screen_h) return;
    std::uint8_t* out = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (std::int64_t i = 0; i < w; ++i) {
      const std::int64_t x = left + i;
      const int index = line[static_cast<std::size_t>(i)];
      if (x >= screen_w || index == transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      std::uint8_t* px = out + x * 4;
      px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
    }
  };

  // Interlaced pictures store rows in four passes: every 8th from 0, every 8th from 4,
  // every 4th from 2, every 2nd from 1.
  static constexpr int kStart[] = {0, 4, 2, 1};
  static constexpr int kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const std::int64_t start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
    for (std::int64_t row = start; row < h; row += step) {
      if (DGifGetLine(gif.get(), line.data(), static_cast<int>(w)) == GIF_ERROR) {
        return std::unexpected(gif_error(gif->Error));
      }
      put_row(row);
    }
  }
  return image;
}

}  // namespace kestrel::image::detail
