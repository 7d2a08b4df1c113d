#pragma once
// Pieces shared by the codec sources of image_codec: the size check every decoder runs on the
// header's dimensions, and a byte sink over a file or a vector that remembers why it failed.

#include "engine/image/image_codec.h"

#include <cstdio>
#include <memory>

namespace kestrel::image::detail {

// A text when width × height is zero or above the limits, none when the picture may be decoded.
std::optional<std::string> check_dimensions(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits);

// The byte count of width × height RGBA pixels (callers have bounded both to 32 bits).
inline std::uint64_t rgba_size(std::uint32_t width, std::uint32_t height) { return std::uint64_t{width} * height * 4; }

// A text when `rgba` is shorter than width × height × 4.
std::optional<std::string> check_input(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Where an encoder puts its bytes. write() answers false after the first failure.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

class VectorSink final : public ByteSink {
 public:
  bool write(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::vector<std::uint8_t> bytes;
};

// A file opened for writing (created or truncated); the first failing write or the close
// leaves its system error in error().
class FileSink final : public ByteSink {
 public:
  static std::expected<FileSink, std::error_code> create(const std::filesystem::path& path);
  bool write(const std::uint8_t* data, std::size_t size) override;
  // Flushes and closes; the first error of the file's life, if any.
  std::error_code close();
  std::error_code error() const { return error_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  explicit FileSink(std::FILE* f) : file_(f) {}
  std::unique_ptr<std::FILE, Closer> file_;
  std::error_code error_;
};

// The text of an I/O error as the savers report it.
std::string io_text(std::error_code code);

// Save helpers: a failure to create the file, and a failure while writing.
inline SaveError create_error(std::error_code code) { return SaveError{true, code, io_text(code)}; }
inline SaveError write_error(std::string message, std::error_code code = {}) {
  return SaveError{false, code, std::move(message)};
}

// Encoders writing to any sink; the text on failure is the codec's (or the sink's) message.
std::expected<void, std::string> encode_png_to(ByteSink& sink, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height);
std::expected<void, std::string> encode_jpeg_to(ByteSink& sink, std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height, int quality);

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> data, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> data, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_tiff(std::span<const std::uint8_t> data, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_gif(std::span<const std::uint8_t> data, const DecodeLimits& limits);

}  // namespace kestrel::image::detail
