/*
 * Picks the FFmpeg to start from a fixed order of candidates, and tells before a run whether that
 * choice can be started. The overload without a folder finds the program's own and passes it on to
 * the one that chooses. locate_ffmpeg then judges the result by its folder part alone, which works
 * because not_searched gives one to every candidate found on disk. Nothing is cached, so each call
 * looks again.
 */
#include "engine/media/ffmpeg_location.h"

#include "base/utf8.h"
#include "platform/process.h"

#include <cstdlib>
#include <string_view>

namespace kestrel {

namespace {

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path bundled(const std::filesystem::path& dir) { return dir / "3rd" / "ffmpeg" / "ffmpeg"; }

std::filesystem::path not_searched(std::filesystem::path p) {
  if (p.is_relative() && !p.has_parent_path()) return std::filesystem::path(".") / p;
  return p;
}

}  // namespace

std::filesystem::path resolve_ffmpeg_path(const AppSettings& settings,
                                          const std::optional<std::filesystem::path>& program_dir) {
  // A configured path that cannot be found is passed over without an error, and the next candidate
  // is tried.
  if (settings.ffmpeg_path && metadata_readable(*settings.ffmpeg_path)) return not_searched(*settings.ffmpeg_path);
  if (program_dir) {
    auto p = bundled(*program_dir);
    if (metadata_readable(p)) return not_searched(p);
  }
  if (const char* source = std::getenv(kSourceDirVariable); source && is_valid_utf8(source)) {
    auto p = bundled(source);
    if (metadata_readable(p)) return not_searched(p);
  }
  // Returned unchecked: locate_ffmpeg does the PATH search for it.
  return "ffmpeg";
}

std::filesystem::path resolve_ffmpeg_path(const AppSettings& settings) {
  std::optional<std::filesystem::path> program_dir;
  if (auto exe = platform::current_executable()) program_dir = exe->parent_path();
  return resolve_ffmpeg_path(settings, program_dir);
}

Status locate_ffmpeg(const AppSettings& settings) {
  const std::filesystem::path resolved = resolve_ffmpeg_path(settings);
  // A resolved path with a folder part exists; only the bare name is left to the PATH search.
  if (resolved.has_parent_path() || platform::find_program(resolved.string())) return {};
  return std::unexpected(AppError::ffmpeg_not_found());
}

}  // namespace kestrel
