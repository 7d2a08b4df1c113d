// PNG through libpng. libpng reports errors by longjmp; every function here that calls into it
// sets its own jump point and keeps no C++ object with a destructor alive across the calls.

#include "engine/image/image_codec_detail.h"

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

namespace kestrel::image::detail {
namespace {

struct PngContext {
  std::span<const std::uint8_t> input;  // decoding: the data and the read position
  std::size_t position = 0;
  ByteSink* sink = nullptr;  // encoding
  char message[256] = {};
};

[[noreturn]] void on_error(png_structp png, png_const_charp text) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", text ? text : "libpng error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t size) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (ctx->input.size() - ctx->position < size) png_error(png, "Truncated PNG data");
  std::memcpy(out, ctx->input.data() + ctx->position, size);
  ctx->position += size;
}

void write_bytes(png_structp png, png_bytep data, png_size_t size) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!ctx->sink->write(data, size)) png_error(png, "Write failed");
}

void flush_nothing(png_structp) {}

// The png and info structs of one read or one write, destroyed together.
template <bool Write>
class PngHandle {
 public:
  explicit PngHandle(PngContext& ctx) {
    if constexpr (Write) {
      png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    } else {
      png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, on_error, on_warning);
    }
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngHandle() {
    if constexpr (Write) {
      png_destroy_write_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr);
    } else {
      png_destroy_read_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr, nullptr);
    }
  }
  PngHandle(const PngHandle&) = delete;
  PngHandle& operator=(const PngHandle&) = delete;
  bool ok() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};
using PngReader = PngHandle<false>;
using PngWriter = PngHandle<true>;

// The fewest stored bytes that can inflate to the header's pixels: deflate expands one byte of
// input into at most 1032 bytes (258 in two bits), so a picture whose data is far shorter than
// that cannot be filled, however it is compressed.
std::uint64_t fewest_data_bytes(png_uint_32 width, png_uint_32 height, int bit_depth, int color_type) {
  int channels = 1;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: break;
  }
  const std::uint64_t pixel_bytes = std::uint64_t{width} * height * static_cast<unsigned>(channels * bit_depth) / 8;
  return pixel_bytes / 1032;
}

// Reads the header and sets the transforms that give 8-bit RGBA rows; `fewest_bytes` is what the
// image data must hold at least for the stated size.
bool read_header(PngReader& r, PngContext& ctx, png_uint_32& width, png_uint_32& height, std::uint64_t& fewest_bytes) {
  if (setjmp(png_jmpbuf(r.png()))) return false;
  png_set_read_fn(r.png(), &ctx, read_bytes);
  // Our own limits are checked on the header below; libpng's default of 1e6 per side is not.
  png_set_user_limits(r.png(), PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(r.png(), r.info());
  width = png_get_image_width(r.png(), r.info());
  height = png_get_image_height(r.png(), r.info());
  const int color = png_get_color_type(r.png(), r.info());
  fewest_bytes = fewest_data_bytes(width, height, png_get_bit_depth(r.png(), r.info()), color);
  png_set_expand(r.png());
  png_set_strip_16(r.png());
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png());
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(r.png(), r.info(), PNG_INFO_tRNS)) {
    png_set_add_alpha(r.png(), 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(r.png());
  png_read_update_info(r.png(), r.info());
  if (png_get_rowbytes(r.png(), r.info()) != std::size_t{width} * 4) png_error(r.png(), "Unexpected PNG row layout");
  return true;
}

bool read_pixels(PngReader& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png()))) return false;
  png_read_image(r.png(), rows);
  return true;
}

// The chunks after the pixels; a picture whose trailer is damaged or missing is still whole.
void read_trailer(PngReader& r) {
  if (setjmp(png_jmpbuf(r.png()))) return;
  png_read_end(r.png(), nullptr);
}

bool write_all(PngWriter& w, PngContext& ctx, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  if (setjmp(png_jmpbuf(w.png()))) return false;
  png_set_write_fn(w.png(), &ctx, write_bytes, flush_nothing);
  png_set_IHDR(w.png(), w.info(), width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png(), w.info());
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(w.png(), const_cast<png_bytep>(rgba + stride * y));  // libpng does not write through it
  }
  png_write_end(w.png(), nullptr);
  return true;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  PngContext ctx;
  ctx.input = data;
  PngReader reader(ctx);
  if (!reader.ok()) return std::unexpected(std::string("Failed to create PNG decoder"));
  png_uint_32 width = 0, height = 0;
  std::uint64_t fewest_bytes = 0;
  if (!read_header(reader, ctx, width, height, fewest_bytes)) return std::unexpected(std::string(ctx.message));
  if (auto bad = check_dimensions(width, height, limits)) return std::unexpected(*bad);
  // Checked before the picture is allocated: a header that states a huge picture over a few
  // bytes of data would otherwise cost the whole picture before the data runs out.
  if (ctx.input.size() - ctx.position < fewest_bytes) {
    return std::unexpected(fmt::format("PNG data of {} bytes is too short for {}x{} pixels",
                                       ctx.input.size() - ctx.position, width, height));
  }

  RgbaImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(rgba_size(width, height));
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.rgba.data() + std::size_t{width} * 4 * y;
  if (!read_pixels(reader, rows.data())) return std::unexpected(std::string(ctx.message));
  read_trailer(reader);
  return image;
}

std::expected<void, std::string> encode_png_to(ByteSink& sink, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height) {
  if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
    return std::unexpected(std::string("Image too large for PNG"));
  PngContext ctx;
  ctx.sink = &sink;
  PngWriter writer(ctx);
  if (!writer.ok()) return std::unexpected(std::string("Failed to create PNG encoder"));
  if (!write_all(writer, ctx, rgba.data(), width, height)) return std::unexpected(std::string(ctx.message));
  return {};
}

}  // namespace kestrel::image::detail
