#pragma once
// The one place where pictures are encoded and decoded (PNG, JPEG, TIFF, GIF; BMP written by
// hand). Decoded pictures are 8-bit straight RGBA, rows top to bottom, no padding. Every decoder
// reads the picture's size from its header and refuses it against the caller's limits before
// anything is allocated from it. Library messages never reach stderr: they become error texts.

#include "engine/image/rgba_image.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace kestrel::image {

enum class ImageFormat { Png, Jpeg, Tiff, Gif };

// Bounds a decode: the picture's pixel count and the bytes of its RGBA result (width × height
// × 4), both checked against the header's declared size before the pixels are decoded.
struct DecodeLimits {
  std::uint64_t max_pixels = 256ull * 1024 * 1024;
  std::uint64_t max_bytes = 1024ull * 1024 * 1024;

  // Only a byte budget for the decoded RGBA picture (the pixel bound follows from it).
  static DecodeLimits bytes(std::uint64_t max_bytes) { return {max_bytes / 4, max_bytes}; }
};

// The format named by the data's signature bytes, or none.
std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> data);
// The format named by a file extension (png, jpg, jpeg, tif, tiff, gif; any letter case).
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);

// Decodes data of the given format; the text on failure is the codec's own message (or ours for
// a picture over the limits: "Image dimensions {}x{} exceed the limit").
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data, ImageFormat format,
                                                   const DecodeLimits& limits);
// Decodes data whose format is recognised by its signature; "Unsupported image format" otherwise.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> data, const DecodeLimits& limits);

// A failed save: whether the file could not even be created, the system error when one is
// behind it, and the text (the codec's message or the system's).
struct SaveError {
  bool create_failed = false;
  std::error_code code;
  std::string message;
};
using SaveResult = std::expected<void, SaveError>;

// The callers check that `rgba` holds width × height × 4 bytes; the savers read exactly that
// many (and fail with a message when the span is shorter). An existing file is replaced.

// 8-bit RGBA PNG with the codec's default compression.
SaveResult save_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height);
// The same PNG in memory.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width, std::uint32_t height);
// 8-bit RGBA TIFF (unassociated alpha, Deflate compression).
SaveResult save_tiff(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height);
// Baseline JPEG of the colour channels (alpha dropped, not composited) at quality 1 to 100.
SaveResult save_jpeg(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height, int quality);
// 24-bit bottom-up BMP. Unlike the other savers it accepts a short buffer: a pixel is written
// only when its three colour bytes are inside `rgba`, the rest of a row is zero.
SaveResult save_bmp(const std::filesystem::path& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height);

// Convenience for tests and tools: save_png with the failure as one text.
std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgba,
                                           std::uint32_t width, std::uint32_t height);

}  // namespace kestrel::image
