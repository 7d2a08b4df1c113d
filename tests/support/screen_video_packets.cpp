/*
 * Encodes an RGB picture as a Screen Video packet, block by block, and wraps such packets in a
 * minimal FLV file or takes them out of one again. Multi-byte numbers are big-endian throughout.
 * The writer and the reader agree on the FLV layout of an 11-byte tag header, the payload and a
 * 4-byte trailing size.
 */
#include "support/screen_video_packets.h"

#include "support/zlib_bytes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kestrel::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes screen_video_payload(const RgbPicture& pic, const ScreenVideoOptions& o) {
  Bytes out{static_cast<std::uint8_t>((o.key_frame ? 0x10 : 0x20) | o.codec)};
  // The top 4 bits hold the block size in units of 16, less one, and the low 12 the picture size:
  // blocks of 32 and a width of 100 give 0x1064. Block sizes must therefore be multiples of 16 up
  // to 256, and picture sides below 4096.
  put_be(out, ((o.block_width / 16 - 1) << 12) | pic.width, 2);
  put_be(out, ((o.block_height / 16 - 1) << 12) | pic.height, 2);
  if (o.codec == 6) out.push_back(o.v2_flags);
  // Rounded up so that a partial block covers the remainder: 100 pixels in blocks of 32 make 4
  // columns, the last 4 pixels wide.
  const std::uint32_t cols = (pic.width + o.block_width - 1) / o.block_width;
  const std::uint32_t rows = (pic.height + o.block_height - 1) / o.block_height;
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t col = 0; col < cols; ++col) {
      if (o.unchanged(row * cols + col)) {
        // A size of zero with no data marks a block that keeps its earlier content.
        put_be(out, 0, 2);
        continue;
      }
      const std::uint32_t x0 = col * o.block_width;
      const std::uint32_t w = std::min(o.block_width, pic.width - x0);
      const std::uint32_t h = std::min(o.block_height, pic.height - row * o.block_height);
      std::uint32_t first = 0, count = h;
      if (o.row_range) std::tie(first, count) = *o.row_range;
      Bytes bgr;
      for (std::uint32_t k = first; k < first + count; ++k) {
        // Blocks and their rows count from the bottom of the picture. With height 48 and blocks of
        // 32, row 0 starts at y 47 and row 1 at y 15.
        const std::uint32_t y = pic.height - 1 - (row * o.block_height + k);
        for (std::uint32_t x = x0; x < x0 + w; ++x) {
          const std::uint8_t* px = pic.rgb.data() + (std::size_t{y} * pic.width + x) * 3;
          // The format stores blue first, while the picture holds red first.
          bgr.insert(bgr.end(), {px[2], px[1], px[0]});
        }
      }
      Bytes block;
      if (o.codec == 6) {
        block.push_back(o.row_range ? 0x04 : 0x00);
        if (o.row_range)
          block.insert(block.end(), {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(count)});
      }
      Bytes z = zlib_compress(bgr);
      block.insert(block.end(), z.begin(), z.end());
      // The size covers the optional header bytes as well as the compressed data, and has to fit
      // 16 bits.
      put_be(out, static_cast<std::uint32_t>(block.size()), 2);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  return out;
}

void write_flv(const std::filesystem::path& path, const std::vector<Bytes>& payloads) {
  // The 9-byte file header, marked as video only, is followed by the zero size of a tag before the
  // first.
  Bytes out{'F', 'L', 'V', 1, 0x01, 0, 0, 0, 9, 0, 0, 0, 0};
  std::uint32_t ms = 0;
  for (const Bytes& p : payloads) {
    out.push_back(9);  // video tag
    put_be(out, static_cast<std::uint32_t>(p.size()), 3);
    put_be(out, ms & 0xFFFFFF, 3);
    // FLV puts the top 8 bits of the timestamp after its low 24.
    out.push_back(static_cast<std::uint8_t>(ms >> 24));
    put_be(out, 0, 3);
    out.insert(out.end(), p.begin(), p.end());
    put_be(out, static_cast<std::uint32_t>(11 + p.size()), 4);
    ms += 100;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

std::vector<Bytes> flv_video_payloads(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), {}};
  std::vector<Bytes> payloads;
  if (file.size() < 13) return payloads;
  // The header states its own length in bytes 5 to 8; with 9 there, the first tag starts at 13,
  // past the 4-byte size field.
  std::size_t at = (std::size_t{file[5]} << 24 | std::size_t{file[6]} << 16 | std::size_t{file[7]} << 8 | file[8]) + 4;
  while (at + 11 <= file.size()) {
    const std::uint8_t type = file[at];
    const std::size_t size = std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    // A tag cut off by the end of the file is dropped, and the payloads before it are kept.
    if (at + 11 + size > file.size()) break;
    if (type == 9)
      payloads.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 11),
                            file.begin() + static_cast<std::ptrdiff_t>(at + 11 + size));
    // Tags of other types are stepped over in the same way, so audio or script data between video
    // tags does no harm.
    at += 11 + size + 4;
  }
  return payloads;
}

}  // namespace kestrel::test
