/*
 * Describes a movie file without drawing it. read_movie_file takes the first 8 bytes, lets its
 * caller judge them, then asks the SWF reader how many bytes the movie needs. load_swf_file hands
 * those bytes to parse_swf_header, which opens the movie and picks out header fields and a sound
 * flag; probe_swf adds the file size and a new id. Calls share no state, and failures travel up as
 * error values.
 */
#include "engine/movie/swf_header_probe.h"

#include "base/path_name.h"
#include "base/uuid.h"
#include "engine/movie/movie_open.h"
#include "swf/swf.h"

#include <algorithm>

namespace kestrel {

namespace {

bool is_sound_head(std::uint16_t code) {
  return code == swf::TagCode::DefineSound || code == swf::TagCode::SoundStreamHead ||
         code == swf::TagCode::SoundStreamHead2;
}

// Indexes three bytes without testing the size, so both callers first make sure that at least 8
// are there.
bool known_signature(std::span<const std::uint8_t> b) {
  if (b[1] != 'W' || b[2] != 'S') return false;
  return b[0] == 'F' || b[0] == 'C' || b[0] == 'Z';
}

}  // namespace

Result<SwfHeaderInfo> parse_swf_header(std::span<const std::uint8_t> bytes) { return parse_swf_header(bytes, nullptr); }

Result<SwfHeaderInfo> parse_swf_header(std::span<const std::uint8_t> bytes, const std::atomic<bool>* stop) {
  if (bytes.size() < 8) return std::unexpected(AppError::swf_parse("File too small to be a valid SWF"));
  // The reader also takes other signatures; a movie file is only one of these three.
  if (!known_signature(bytes)) return std::unexpected(AppError::swf_parse("Invalid SWF signature"));
  // In a CWS or ZWS file the stage size, rate, frame count and tags are compressed, so the movie
  // has to be opened before they can be filled in.
  auto movie = open_movie(bytes, kFailedToDecompress, stop);
  if (!movie) return std::unexpected(std::move(movie.error()));

  const auto& h = movie->header;
  SwfHeaderInfo info;
  info.version = h.version;
  info.frame_rate = h.frames_per_second();
  info.width = h.stage_width();
  info.height = h.stage_height();
  info.num_frames = h.frame_count;
  // Only top-level tags: a sound that starts inside a sprite does not count.
  for (std::size_t i = 0; i < movie->tags.size() && !info.has_audio; ++i) {
    info.has_audio = is_sound_head(movie->tags.code_at(i));
  }
  return info;
}

std::expected<MovieFileBytes, FileReadError> read_movie_file(
    const std::filesystem::path& path, const std::function<bool(std::span<const std::uint8_t>)>& accept_head) {
  // The callback can only answer with a byte count or a refusal, so the reader's reason for an
  // oversized body leaves through this captured variable.
  std::optional<std::string> too_large;
  auto read = read_regular_file_prefix(
      path, 8, [&](std::span<const std::uint8_t> head, std::uint64_t file_size) -> std::optional<std::uint64_t> {
        if (!accept_head(head)) return std::nullopt;
        auto needed = swf::file_bytes_needed(head, file_size);
        if (!needed) {
          too_large = std::move(needed.error());
          return std::nullopt;
        }
        return *needed;
      });
  if (!read) return std::unexpected(read.error());
  // Both kinds of refusal reach this point as read->refused; testing too_large keeps `refused` for
  // heads that accept_head turned down. too_large is moved from last, after that test.
  MovieFileBytes out{std::move(read->bytes), read->refused && !too_large, std::move(too_large)};
  return out;
}

Result<std::vector<std::uint8_t>> read_movie_bytes(const std::filesystem::path& path) {
  auto bytes = read_movie_file(path, [](std::span<const std::uint8_t>) { return true; });
  if (!bytes) {
    // Only a system error keeps its code and becomes an Io error; other reasons, such as a path
    // that is no regular file, are reported as parse errors with their text.
    if (bytes.error().reason == FileReadError::Reason::System) return std::unexpected(AppError::io(bytes.error().code));
    return std::unexpected(AppError::swf_parse(fmt::format("Failed to read file: {}", bytes.error().text())));
  }
  if (bytes->too_large) return std::unexpected(movie_refused(kFailedToDecompress, *bytes->too_large));
  return std::move(bytes->bytes);
}

Result<SwfHeaderInfo> load_swf_file(const std::filesystem::path& path) {
  // The signature is tested before the rest is read, so that a large file of another kind is
  // not read whole; a FIFO or device is refused before anything is read.
  auto bytes = read_movie_file(
      path, [](std::span<const std::uint8_t> head) { return head.size() >= 8 && known_signature(head); });
  if (!bytes) return std::unexpected(AppError::swf_parse(fmt::format("Failed to read file: {}", bytes.error().text())));
  if (bytes->too_large) return std::unexpected(movie_refused(kFailedToDecompress, *bytes->too_large));
  // A refused head fails the same tests again, with their own messages.
  return parse_swf_header(bytes->bytes);
}

SwfInfo build_swf_info(const SwfHeaderInfo& header, std::string id, const std::filesystem::path& path,
                       std::uint64_t file_size) {
  SwfInfo info;
  info.id = std::move(id);
  info.file_path = path;
  info.file_name = file_name_text(path);
  info.file_size = file_size;
  info.width = header.width;
  info.height = header.height;
  info.fps = header.frame_rate;
  info.total_frames = header.num_frames;
  info.version = header.version;
  info.has_audio = header.has_audio;
  // 120 frames at 24 a second give 5.0 seconds; a rate of 0 gives 0.0 instead of a division by
  // zero.
  info.duration_secs = header.frame_rate > 0.0 ? static_cast<double>(header.num_frames) / header.frame_rate : 0.0;
  return info;
}

Result<SwfInfo> probe_swf(const std::filesystem::path& path) {
  auto header = load_swf_file(path);
  if (!header) return std::unexpected(header.error());
  // With an error code passed in, file_size reports a file that vanished since the header was read
  // as an Io error instead of throwing.
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return build_swf_info(*header, new_uuid_v4(), path, size);
}

}  // namespace kestrel
