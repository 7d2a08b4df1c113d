/*
 * Picks the codec for a picture and carries its result to the caller, for decoding and for PNG and
 * JPEG output. Decoding goes from signature bytes to a format and on to one codec, with the
 * caller's limits passed through. Saving runs in a fixed order: input check, file creation,
 * encoding, close. The file sink keeps its first error across these steps, so a save counts as
 * done only once the close has reported none. Encoding to memory takes the same check and encoder
 * with a vector as the sink.
 */
#include "engine/image/image_codec.h"

#include "base/os_error.h"
#include "base/try.h"
#include "engine/image/image_codec_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrel::image {

namespace detail {

std::optional<std::string> check_dimensions(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0) return fmt::format("Image has zero size ({}x{})", width, height);
  // Both come from 32-bit header fields (at most 2^32 - 1), so the products fit in 64 bits.
  const std::uint64_t pixels = width * height;
  // Dividing the byte limit by 4 avoids multiplying the pixel count, which could overflow. With a
  // budget of 4000 bytes the bound is 1000 pixels: 40x25 passes, 40x26 (1040) is refused.
  if (pixels > limits.max_pixels || pixels > limits.max_bytes / 4) {
    return fmt::format("Image dimensions {}x{} exceed the limit", width, height);
  }
  return std::nullopt;
}

std::optional<std::string> check_input(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fmt::format("Image has zero size ({}x{})", width, height);
  // A longer buffer passes; only a short one is refused. A 2x2 picture needs 16 bytes.
  if (rgba.size() < rgba_size(width, height)) {
    return fmt::format("Image buffer too small: expected {} bytes, got {}", rgba_size(width, height), rgba.size());
  }
  return std::nullopt;
}

std::expected<FileSink, std::error_code> FileSink::create(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(std::error_code(errno, std::system_category()));
  return FileSink(f);
}

// Once an error is stored, or after close(), nothing more reaches the file, so the first cause is
// not overwritten by later ones. A size of 0 succeeds without calling fwrite.
bool FileSink::write(const std::uint8_t* data, std::size_t size) {
  if (error_ || !file_) return false;
  if (size != 0 && std::fwrite(data, 1, size, file_.get()) != size) {
    // EIO stands in when errno is 0, because an error_code of 0 tests as false and the failure
    // would be lost.
    error_ = std::error_code(errno ? errno : EIO, std::system_category());
    return false;
  }
  return true;
}

// A repeated call only returns the stored error, since the first one gives up the file.
std::error_code FileSink::close() {
  if (!file_) return error_;
  // Ownership is released before fclose, otherwise the deleter would close the same stream again.
  std::FILE* f = file_.release();
  errno = 0;
  const bool flushed = std::fflush(f) == 0;
  // Kept aside because fclose may change errno, and the flush failure came first.
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  // An earlier write error takes precedence over anything the flush or close reports.
  if (!error_ && (!flushed || !closed)) {
    error_ = std::error_code(!flushed && flush_errno ? flush_errno : (errno ? errno : EIO), std::system_category());
  }
  return error_;
}

std::string io_text(std::error_code code) { return os_error_text(code); }

}  // namespace detail

std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> data) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    // The size test comes first so that data shorter than a signature is a mismatch, not a read
    // past the end.
    return data.size() >= sig.size() && std::equal(sig.begin(), sig.end(), data.begin());
  };
  if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return ImageFormat::Png;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  // TIFF has two byte orders: "II" stores the number 42 low byte first, "MM" high byte first.
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return ImageFormat::Tiff;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::Gif;
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return ImageFormat::Jpeg;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::Tiff;
  if (ext == ".gif") return ImageFormat::Gif;
  return std::nullopt;
}

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data, ImageFormat format,
                                                   const DecodeLimits& limits) {
  switch (format) {
    case ImageFormat::Png: return detail::decode_png(data, limits);
    case ImageFormat::Jpeg: return detail::decode_jpeg(data, limits);
    case ImageFormat::Tiff: return detail::decode_tiff(data, limits);
    case ImageFormat::Gif: return detail::decode_gif(data, limits);
  }
  // Reached only when the value is none of the enumerators.
  return std::unexpected(std::string("Unsupported image format"));
}

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data, const DecodeLimits& limits) {
  auto format = sniff_format(data);
  if (!format) return std::unexpected(std::string("Unsupported image format"));
  return decode_image(data, *format, limits);
}

namespace {

// Runs `encode` into a new file at `path`, closing it and reporting the first failure.
template <class Encode>
SaveResult save_with(const std::filesystem::path& path, Encode&& encode) {
  auto sink = detail::FileSink::create(path);
  if (!sink) return std::unexpected(detail::create_error(sink.error()));
  auto encoded = encode(*sink);
  // Closed before the encoder's result is examined, because buffered bytes may fail to reach the
  // disk only now, even after a successful encode.
  const std::error_code io = sink->close();
  if (!encoded) {
    // A failing sink makes the codec fail too; the system's reason is the better message.
    if (io) return std::unexpected(detail::write_error(detail::io_text(io), io));
    return std::unexpected(detail::write_error(std::move(encoded.error())));
  }
  if (io) return std::unexpected(detail::write_error(detail::io_text(io), io));
  return {};
}

}  // namespace

SaveResult save_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height) {
  if (auto bad = detail::check_input(rgba, width, height)) return std::unexpected(detail::write_error(*bad));
  return save_with(path, [&](detail::ByteSink& sink) { return detail::encode_png_to(sink, rgba, width, height); });
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height) {
  if (auto bad = detail::check_input(rgba, width, height)) return std::unexpected(*bad);
  detail::VectorSink sink;
  KESTREL_TRY(detail::encode_png_to(sink, rgba, width, height));
  // The explicit move is needed: a member of a local object would otherwise be copied.
  return std::move(sink.bytes);
}

SaveResult save_jpeg(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height, int quality) {
  if (auto bad = detail::check_input(rgba, width, height)) return std::unexpected(detail::write_error(*bad));
  return save_with(path,
                   [&](detail::ByteSink& sink) { return detail::encode_jpeg_to(sink, rgba, width, height, quality); });
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height) {
  // Only the text survives here; the error code and the create_failed flag are dropped.
  auto saved = save_png(path, rgba, width, height);
  if (!saved) return std::unexpected(saved.error().message);
  return {};
}

}  // namespace kestrel::image
