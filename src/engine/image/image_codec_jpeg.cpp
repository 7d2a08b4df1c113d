// JPEG through libjpeg-turbo. Its default error handler prints and calls exit(); ours keeps the
// message and longjmps back to the function that called into the library. Those functions keep
// no C++ object with a destructor alive across the calls.

#include "engine/image/image_codec_detail.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>

namespace kestrel::image::detail {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages are formatted only on request; nothing goes to stderr.
void on_output_message(j_common_ptr) {}

void install_errors(ErrorManager& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error_exit;
  err.pub.output_message = on_output_message;
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool read_header(Decompressor& d, std::span<const std::uint8_t> data, std::uint64_t memory_limit) {
  install_errors(d.err);
  d.cinfo.err = &d.err.pub;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  // Progressive pictures keep their coefficients in memory; with no backing store, a picture
  // that needs more than this fails instead of growing without bound.
  d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(memory_limit, 0x7FFFFFFF));
  jpeg_mem_src(&d.cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK) {
    d.cinfo.out_color_space = JCS_CMYK;
  } else {
    d.cinfo.out_color_space = JCS_EXT_RGBA;
  }
  return true;
}

bool read_pixels(Decompressor& d, std::uint8_t* rgba) {
  if (setjmp(d.err.jump)) return false;
  jpeg_start_decompress(&d.cinfo);
  if (d.cinfo.output_components != 4) ERREXIT(&d.cinfo, JERR_BAD_IN_COLORSPACE);
  const std::size_t stride = std::size_t{d.cinfo.output_width} * 4;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = rgba + stride * d.cinfo.output_scanline;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// CMYK in place to RGBA. Files written with an Adobe marker store the inks inverted.
void cmyk_to_rgba(std::vector<std::uint8_t>& px, bool inverted) {
  for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
    int c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    px[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    px[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    px[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    px[i + 3] = 255;
  }
}

// Destination manager writing through a fixed 8 KiB buffer into a ByteSink.
constexpr std::size_t kOutputBuffer = 8192;

struct Destination {
  jpeg_destination_mgr pub;
  ByteSink* sink;
  JOCTET buffer[kOutputBuffer];
};

void init_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputBuffer;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!dest->sink->write(dest->buffer, kOutputBuffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kOutputBuffer;
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t used = kOutputBuffer - dest->pub.free_in_buffer;
  if (used != 0 && !dest->sink->write(dest->buffer, used)) ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  Destination dest{};
  bool created = false;
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

bool compress(Compressor& c, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, int quality) {
  install_errors(c.err);
  c.cinfo.err = &c.err.pub;
  if (setjmp(c.err.jump)) return false;
  jpeg_create_compress(&c.cinfo);
  c.created = true;
  c.dest.pub.init_destination = init_destination;
  c.dest.pub.empty_output_buffer = empty_output_buffer;
  c.dest.pub.term_destination = term_destination;
  c.cinfo.dest = &c.dest.pub;
  c.cinfo.image_width = width;
  c.cinfo.image_height = height;
  c.cinfo.input_components = 4;
  c.cinfo.in_color_space = JCS_EXT_RGBA;  // the fourth byte is read and ignored
  jpeg_set_defaults(&c.cinfo);
  jpeg_set_quality(&c.cinfo, quality, TRUE);
  jpeg_start_compress(&c.cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 4;
  while (c.cinfo.next_scanline < c.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgba + stride * c.cinfo.next_scanline);  // read only
    jpeg_write_scanlines(&c.cinfo, &row, 1);
  }
  jpeg_finish_compress(&c.cinfo);
  return true;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  if (data.empty()) return std::unexpected(std::string("Empty JPEG data"));
  Decompressor d;
  // Coefficient buffers of a progressive picture take about 2 bytes per sample (3 samples per pixel).
  const std::uint64_t memory_limit = std::max<std::uint64_t>(limits.max_bytes * 2, 64ull << 20);
  if (!read_header(d, data, memory_limit)) return std::unexpected(std::string(d.err.message));
  if (auto bad = check_dimensions(d.cinfo.image_width, d.cinfo.image_height, limits)) return std::unexpected(*bad);

  RgbaImage image;
  image.width = d.cinfo.image_width;
  image.height = d.cinfo.image_height;
  image.rgba.resize(rgba_size(image.width, image.height));
  if (!read_pixels(d, image.rgba.data())) return std::unexpected(std::string(d.err.message));
  if (d.cinfo.out_color_space == JCS_CMYK) cmyk_to_rgba(image.rgba, d.cinfo.saw_Adobe_marker);
  return image;
}

std::expected<void, std::string> encode_jpeg_to(ByteSink& sink, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height, int quality) {
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return std::unexpected(std::string("Image too large for JPEG"));
  }
  Compressor c;
  c.dest.sink = &sink;
  if (!compress(c, rgba.data(), width, height, std::clamp(quality, 1, 100))) {
    return std::unexpected(std::string(c.err.message));
  }
  return {};
}

}  // namespace kestrel::image::detail
