#include "engine/frame/image_sequence.h"

#include "base/log.h"
#include "engine/image/image_codec.h"
#include "model/format_traits.h"
#include "platform/staged_output.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace kestrel {
namespace {

constexpr std::string_view kTarget = log::targets::kEncoder;

// A job names its sequence folder "{stem}_{ext}" or "{stem}_{ext}_{n}" already; a dot in the
// movie's name ("clip-0.5_png") is then part of the folder's name, not an extension to replace.
bool is_sequence_folder_name(std::string_view name, std::string_view ext) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  if (end < name.size()) {
    if (end == 0 || name[end - 1] != '_') return false;
    name = name.substr(0, end - 1);
  }
  return name.size() > ext.size() + 1 && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '_';
}

// The folder to try first, before any suffix.
std::filesystem::path candidate_folder(const std::filesystem::path& output_dir,
                                       const std::optional<std::filesystem::path>& output_path, std::string_view stem,
                                       std::string_view ext) {
  if (!output_path) return output_dir / fmt::format("{}_{}", stem, ext);
  std::error_code ec;
  if (std::filesystem::is_directory(*output_path, ec) || !output_path->has_extension() ||
      is_sequence_folder_name(output_path->filename().native(), ext)) {
    return *output_path;
  }
  const std::filesystem::path parent = output_path->has_parent_path() ? output_path->parent_path() : output_dir;
  const std::string own_stem = output_path->stem().string();
  return parent / fmt::format("{}_{}", own_stem.empty() ? std::string(stem) : own_stem, ext);
}

// Trailing separators name the same folder; dropping them gives the path a last component.
std::filesystem::path without_trailing_separators(std::filesystem::path p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

AppError create_failed(const std::filesystem::path& folder, std::error_code ec) {
  return AppError::encoder(
      fmt::format("{}: Failed to create image sequence folder {}", os_error_text(ec), folder.string()));
}

// The row whose extension and codec a sequence of `format` takes: its own, and PNG's for every
// format that is not an image sequence.
const FormatTraits& sequence_row(OutputFormat format) {
  const FormatTraits& traits = format_traits(format);
  return traits.kind == OutputKind::ImageSequence ? traits : format_traits(OutputFormat::PngSeq);
}

}  // namespace

std::string_view image_sequence_extension(OutputFormat format) { return sequence_row(format).extension; }

std::string image_frame_file_name(std::uint32_t frame_number, OutputFormat format) {
  return fmt::format("frame_{:06}.{}", frame_number, image_sequence_extension(format));
}

Result<std::filesystem::path> image_sequence_folder(const std::filesystem::path& output_dir,
                                                    const std::optional<std::filesystem::path>& output_path,
                                                    std::string_view stem, OutputFormat format) {
  const std::string_view ext = image_sequence_extension(format);
  std::filesystem::path folder = without_trailing_separators(candidate_folder(output_dir, output_path, stem, ext));
  const std::filesystem::path base = folder.has_parent_path() ? folder.parent_path() : output_dir;
  const std::string name = folder.filename().string();
  if (name.empty() || name == "." || name == "..") folder = base / fmt::format("{}_{}", stem, ext);
  if (!base.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(create_failed(folder, ec));
  }
  return folder;
}

Status create_image_sequence_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0)
    return std::unexpected(create_failed(folder, {errno, std::system_category()}));
  return {};
}

Result<std::filesystem::path> name_image_sequence_folder(platform::StagedOutput& staged) {
  const std::filesystem::path asked = staged.final_path();
  auto named = staged.commit_as_new();
  if (!named) {
    // The rename answers "taken" only once every numbered name has been tried.
    if (named.error() == std::errc::file_exists || named.error() == std::errc::directory_not_empty) {
      return std::unexpected(AppError::encoder("Could not allocate a unique image-sequence folder"));
    }
    return std::unexpected(create_failed(asked, named.error()));
  }
  log::info(kTarget, "[Encoder] Image sequence folder: {}", named->string());
  return *named;
}

namespace {

Status write_bmp(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                 const std::filesystem::path& path) {
  auto saved = image::save_bmp(path, rgba, width, height);
  if (!saved) {
    if (saved.error().create_failed) return std::unexpected(AppError::io(saved.error().code));
    return std::unexpected(AppError::encoder(saved.error().message));
  }
  return {};
}

// PNG, TIFF and JPEG take exactly width × height pixels, and say which codec refused them.
Result<std::span<const std::uint8_t>> whole_frame(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                  std::uint32_t height, const char* name) {
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() < expected) {
    return std::unexpected(
        AppError::encoder(fmt::format("{} frame too small: expected {} bytes, got {}", name, expected, rgba.size())));
  }
  if (width == 0 || height == 0) {
    return std::unexpected(AppError::encoder(fmt::format("Failed to create {} image buffer from RGBA", name)));
  }
  return rgba.first(static_cast<std::size_t>(expected));
}

// PNG and TIFF: every failure of the save, creating the file included, is "{name} encode failed".
Status write_lossless(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      const std::filesystem::path& path, const char* name,
                      image::SaveResult (*save)(const std::filesystem::path&, std::span<const std::uint8_t>,
                                                std::uint32_t, std::uint32_t)) {
  auto pixels = whole_frame(rgba, width, height, name);
  if (!pixels) return std::unexpected(pixels.error());
  auto saved = save(path, *pixels, width, height);
  if (!saved)
    return std::unexpected(AppError::encoder(fmt::format("{} encode failed: {}", name, saved.error().message)));
  return {};
}

Status write_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                  const std::filesystem::path& path, std::uint8_t quality) {
  auto pixels = whole_frame(rgba, width, height, "JPEG");
  if (!pixels) return std::unexpected(pixels.error());
  auto saved = image::save_jpeg(path, *pixels, width, height, std::clamp<int>(quality, 1, 100));
  if (!saved) {
    const char* what = saved.error().create_failed ? "JPEG file create failed: {}" : "JPEG encode failed: {}";
    return std::unexpected(AppError::encoder(fmt::format(fmt::runtime(what), saved.error().message)));
  }
  return {};
}

// The switch has no default: a codec added to the table stops the build here until it is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
Status write_image_file(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                        const std::filesystem::path& path, ImageCodec codec, std::uint8_t quality) {
  switch (codec) {
    case ImageCodec::Png: return write_lossless(rgba, width, height, path, "PNG", image::save_png);
    case ImageCodec::Bmp: return write_bmp(rgba, width, height, path);
    case ImageCodec::Jpeg: return write_jpeg(rgba, width, height, path, quality);
    case ImageCodec::Tiff: return write_lossless(rgba, width, height, path, "TIFF", image::save_tiff);
  }
  return {};
}
#pragma GCC diagnostic pop

}  // namespace

Status write_image_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const std::filesystem::path& folder, std::uint32_t frame_number, OutputFormat format,
                         std::uint8_t quality) {
  // Written under a temporary name and renamed when complete, so a frame's name never holds a
  // half-written image (a full disk, a cancel or a crash in the middle of a write).
  platform::StagedOutput staged(folder / image_frame_file_name(frame_number, format));
  // Every sequence row names its codec (the table's check).
  const ImageCodec codec = *sequence_row(format).image_codec;
  KESTREL_TRY(write_image_file(rgba, width, height, staged.temp_path(), codec, quality));
  if (auto committed = staged.commit(); !committed) return std::unexpected(AppError::io(committed.error()));
  return {};
}

}  // namespace kestrel
