// TIFF through libtiff, reading from memory and writing to a file. Error and warning texts go to
// per-handle handlers (never the process-wide ones, which print to stderr).

#include "engine/image/image_codec_detail.h"

#include <fmt/format.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace kestrel::image::detail {
namespace {

// Passed as the user pointer to the handlers of one TIFF handle, so texts from different pictures
// never mix. It must outlive that handle, because closing can still report errors; both callers
// declare it before their TiffPtr for that reason.
struct Messages {
  std::string last_error;
};

// Keeps the first error of a handle, whatever the field's name says: later errors are often only
// consequences of the first, so they are dropped. Text beyond 511 characters is cut off. The
// module prefix is added only when libtiff passes a non-empty one.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* m = static_cast<Messages*>(user);
  if (m->last_error.empty()) m->last_error = module && *module ? fmt::format("{}: {}", module, text) : text;
  return 1;  // handled: the process-wide handler is not called
}

// Returning 1 marks the warning as handled, so it is dropped and never reaches stderr or Messages.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
  void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};
struct TiffDeleter {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

// Returns null when libtiff cannot allocate the options. A max_alloc of 0 leaves libtiff's own
// setting for single allocations in place; the writer uses that, while the decoder passes a cap so
// that a forged tag cannot request a huge block.
std::unique_ptr<TIFFOpenOptions, OptionsDeleter> make_options(Messages& messages, std::uint64_t max_alloc) {
  std::unique_ptr<TIFFOpenOptions, OptionsDeleter> opts(TIFFOpenOptionsAlloc());
  if (!opts) return opts;
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &messages);
  if (max_alloc != 0) TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(max_alloc));
  return opts;
}

// Read-only memory stream for TIFFClientOpen.
struct MemoryStream {
  // Borrowed, not copied: the encoded bytes must stay alive until the TIFF handle is closed.
  std::span<const std::uint8_t> data;
  std::uint64_t position = 0;
};

// Copies what is left when the request runs past the end, and returns the shorter count, which
// libtiff treats as a failed read. With 10 bytes of data and the position at 8, a request for 4
// copies 2 and returns 2. At or beyond the end it returns 0, so the subtraction below cannot wrap.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<MemoryStream*>(h);
  if (size <= 0 || s->position >= s->data.size()) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->data.size() - s->position);
  std::memcpy(buf, s->data.data() + s->position, n);
  s->position += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
// A position beyond the end is accepted, as with a file; mem_read then returns 0. The position
// stays unchanged when the sum would not fit in 64 bits.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<MemoryStream*>(h);
  std::uint64_t base = whence == SEEK_CUR ? s->position : whence == SEEK_END ? s->data.size() : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->position = base + off;
  return s->position;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryStream*>(h)->data.size(); }
// Returning 0 says that no mapping is available, which leaves mem_read as the way to the data.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

// Some failures, such as a scanline size that read_plain rejects, may leave no libtiff text; the
// fallback keeps the returned message from being empty.
std::string failure(const Messages& m, const char* fallback) {
  return m.last_error.empty() ? std::string(fallback) : m.last_error;
}

// Divides the colours by alpha, rounding to nearest: a stored 64 under alpha 128 gives (64 * 255 +
// 64) / 128 = 128. A colour larger than its alpha is not valid premultiplied data and would exceed
// a byte, so 200 under alpha 100 gives 510 and is clamped to 255.
void unpremultiply(std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
    const unsigned a = px[i + 3];
    // Alpha 0 would divide by zero, and alpha 255 leaves the colours as they are.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>(std::min(255u, (px[i + c] * 255u + a / 2) / a));
  }
}

// 8-bit RGB or RGBA, interleaved, in strips, top-left origin: read as stored so that straight
// alpha comes back exactly (the library's RGBA interface premultiplies it).
bool is_plain_rgb8(TIFF* tif, std::uint16_t& samples, bool& associated) {
  // The defaulted getter supplies the standard value for an absent tag, so a file without an
  // orientation tag still counts as top-left. Photometric is read with the plain getter, and its
  // absence rejects the fast path.
  std::uint16_t bits = 0, photometric = 0, planar = 0, orientation = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (bits != 8 || photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG ||
      orientation != ORIENTATION_TOPLEFT || TIFFIsTiled(tif) || (samples != 3 && samples != 4)) {
    return false;
  }
  // A fourth sample counts as straight alpha unless the file explicitly marks it as associated.
  // The types array belongs to the TIFF handle and must not be freed here.
  associated = false;
  if (samples == 4) {
    std::uint16_t count = 0;
    std::uint16_t* types = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) && count == 1) {
      associated = types[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  return true;
}

// Expects image.rgba to be sized for width * height * 4 bytes already, and samples to be 3 or 4 as
// accepted by is_plain_rgb8.
bool read_plain(TIFF* tif, RgbaImage& image, std::uint16_t samples) {
  const tmsize_t line = TIFFScanlineSize(tif);
  // The copy loop reads width * samples bytes from each row, for example 300 for 100 RGB pixels. A
  // shorter scanline, including the 0 that libtiff returns on error, would make it read past the
  // buffer.
  if (line < static_cast<tmsize_t>(std::size_t{image.width} * samples)) return false;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(line));
  // Rows are read in ascending order because compressed strips decode sequentially; going
  // backwards would make libtiff restart the strip.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return false;
    std::uint8_t* out = image.rgba.data() + std::size_t{image.width} * 4 * y;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* in = row.data() + std::size_t{x} * samples;
      out[4 * x] = in[0];
      out[4 * x + 1] = in[1];
      out[4 * x + 2] = in[2];
      out[4 * x + 3] = samples == 4 ? in[3] : 255;
    }
  }
  return true;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_tiff(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  Messages messages;
  // The floor of 1 MiB leaves libtiff room for its own tables when the caller's limit is very
  // small: a max_bytes of 1000 still gives 1048576.
  auto opts = make_options(messages, std::max<std::uint64_t>(limits.max_bytes, 1 << 20));
  if (!opts) return std::unexpected(std::string("Failed to create TIFF decoder"));
  MemoryStream stream{data};
  // The "m" in the mode turns memory mapping off. The stream and messages are declared earlier, so
  // they are destroyed only after the handle that points to them.
  TiffPtr tif(TIFFClientOpenExt("memory", "rm", &stream, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts.get()));
  if (!tif) return std::unexpected(failure(messages, "Not a TIFF file"));
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return std::unexpected(failure(messages, "TIFF image size missing"));
  }
  // Must come before the resize below, since the size is whatever the header claims.
  if (auto bad = check_dimensions(width, height, limits)) return std::unexpected(*bad);

  RgbaImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(rgba_size(width, height));
  std::uint16_t samples = 0;
  bool associated = false;
  if (is_plain_rgb8(tif.get(), samples, associated)) {
    if (!read_plain(tif.get(), image, samples)) return std::unexpected(failure(messages, "TIFF read failed"));
    if (associated) unpremultiply(image.rgba);
    return image;
  }
  // Other layouts, such as palette, tiled or 16-bit pictures, go through libtiff's own conversion
  // if it supports them; otherwise it puts the reason in this buffer.
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), why)) return std::unexpected(std::string(why));
  // The raster is 32-bit ABGR words, which are R, G, B, A bytes on little-endian machines.
  static_assert(std::endian::native == std::endian::little, "TIFF raster byte order assumes little-endian");
  // The orientation argument puts the top row first, where the library's default is bottom-up. The
  // final 0 asks it to carry on after a read error rather than stop at the first.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, reinterpret_cast<std::uint32_t*>(image.rgba.data()),
                                 ORIENTATION_TOPLEFT, 0)) {
    return std::unexpected(failure(messages, "TIFF read failed"));
  }
  // The raster comes back premultiplied whether the file's alpha was straight or associated, so
  // this step does not depend on the file's tag. Opaque pixels pass through unchanged.
  unpremultiply(image.rgba);
  return image;
}

SaveResult write_tiff_file(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                           std::uint32_t height) {
  // Checked before the open, because mode "w" truncates an existing file.
  if (auto bad = check_input(rgba, width, height)) return std::unexpected(write_error(*bad));
  Messages messages;
  auto opts = make_options(messages, 0);
  if (!opts) return std::unexpected(write_error("Failed to create TIFF encoder"));
  // Cleared so that a value left by an earlier call is not reported as the reason for this open
  // failing.
  errno = 0;
  TiffPtr tif(TIFFOpenExt(path.c_str(), "w", opts.get()));
  if (!tif) {
    // The system's reason when opening the file failed, else the library's.
    if (errno != 0) {
      const std::error_code code(errno, std::system_category());
      return std::unexpected(SaveError{true, code, io_text(code)});
    }
    return std::unexpected(SaveError{true, {}, failure(messages, "TIFF open failed")});
  }
  // Declares the alpha as straight, so decode_tiff takes its plain path for the written file and
  // returns the same bytes without unpremultiplying.
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFF* t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The predictor tag belongs to the deflate codec and is known only once the compression has been
  // set, so this order matters.
  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  // The default strip height is worked out from the scanline size, so width, bit depth and samples
  // per pixel must be set before it.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::uint8_t> row(stride);  // the library may change the row it is given
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(row.data(), rgba.data() + stride * y, stride);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0)
      return std::unexpected(write_error(failure(messages, "TIFF write failed")));
  }
  // Flushing here makes late write errors visible; TIFFClose in the deleter returns nothing, so a
  // failure there would be lost.
  if (!TIFFFlush(t)) return std::unexpected(write_error(failure(messages, "TIFF write failed")));
  return {};
}

}  // namespace kestrel::image::detail

namespace kestrel::image {

SaveResult save_tiff(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height) {
  return detail::write_tiff_file(path, rgba, width, height);
}

}  // namespace kestrel::image
