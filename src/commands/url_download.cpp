#include "commands/url_download.h"

#include "base/handle.h"
#include "base/log.h"
#include "base/owned_path.h"
#include "base/uuid.h"
#include "platform/folders.h"
#include "platform/http_get.h"
#include "platform/staged_output.h"
#include "swf/swf.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kCommands;
constexpr const char* kUserAgent = "TarnwickSWFConverter/1.0";

using File = Handle<std::FILE, std::fclose>;

AppError too_large(std::uint64_t max_bytes) {
  return AppError::job(fmt::format("Downloaded file is too large (limit {} MiB)", max_bytes / (1024 * 1024)));
}

// The words of a failed transfer, by the stage it failed at.
AppError download_failure(const platform::HttpFailure& failure, std::uint64_t max_bytes) {
  switch (failure.stage) {
    case platform::HttpStage::Client: return AppError::job("HTTP client error: could not create a transfer handle");
    case platform::HttpStage::TooLarge: return too_large(max_bytes);
    case platform::HttpStage::Status: return AppError::job("Download failed with HTTP " + failure.summary);
    case platform::HttpStage::Read: return AppError::job("Failed to read download body: " + failure.most_specific());
    case platform::HttpStage::Fetch:
    case platform::HttpStage::Sink:  // the receiver takes every chunk
      break;
  }
  return AppError::job("Download failed: " + failure.most_specific());
}

// The whole body of `address`, held in memory (it is bounded by options.max_bytes).
Result<std::string> fetch_body(const std::string& address, const DownloadOptions& options) {
  const platform::HttpOptions request{.timeout = options.timeout,
                                      .addresses = platform::AddressRule::Web,
                                      .user_agent = std::string(kUserAgent),
                                      .max_body_bytes = options.max_bytes,
                                      .stop = options.stop};
  std::string body;
  auto head = platform::http_get(address, request, [&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  if (!head) return std::unexpected(download_failure(head.error(), options.max_bytes));
  return body;
}

bool is_swf_signature(std::string_view body) {
  const std::string_view head = body.substr(0, 3);
  return head == "FWS" || head == "CWS" || head == "ZWS";
}

// A server that closes the connection early without having sent a Content-Length ends the body
// where it stopped, and the transfer looks complete. The movie's header says how long the movie
// is: a plain body must hold that many bytes, and a compressed one must unpack to that many.
// A body whose compressed data is damaged is left to the probe, which names the damage.
std::optional<AppError> cut_short(std::string_view body, const std::stop_token& stop) {
  if (body.size() < 8) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
  const std::uint32_t declared = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  if (declared < 8) return std::nullopt;
  if (body[0] == 'F') {
    if (body.size() >= declared) return std::nullopt;
    return AppError::job(
        fmt::format("Download incomplete: {} bytes arrived, the movie's header declares {}", body.size(), declared));
  }
  std::atomic<bool> stopped{false};
  const std::stop_callback on_stop(stop, [&] { stopped = true; });
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  auto unpacked = swf::uncompressed_file(bytes, swf::kMaxDecompressedSize, &stopped);
  if (!unpacked || unpacked->size() >= declared) return std::nullopt;
  return AppError::job(
      fmt::format("Download incomplete: {} bytes arrived and unpack to {}, the movie's header declares {}", body.size(),
                  unpacked->size(), declared));
}

// Refuses a body that is not a whole SWF movie.
Status check_movie(std::string_view body, const std::stop_token& stop) {
  if (body.size() <= 2) return std::unexpected(AppError::job("Downloaded file is too small to be a SWF"));
  if (!is_swf_signature(body)) {
    return std::unexpected(AppError::job("Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"));
  }
  if (auto incomplete = cut_short(body, stop)) return std::unexpected(std::move(*incomplete));
  return {};
}

// The longest file name the file systems in use take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// "{prefix}_{movie}", the movie's name shortened in its middle (before its ".swf") when the whole
// would be longer than a file name may be. A sanitised name is ASCII, so any cut is between
// characters.
std::string saved_name(std::string_view prefix, std::string movie) {
  const std::size_t room = kMaxNameBytes - prefix.size() - 1;
  if (movie.size() > room) {
    constexpr std::size_t kExtension = 4;  // ".swf", in the letter case of the address
    movie.erase(room - kExtension, movie.size() - room);
  }
  return fmt::format("{}_{}", prefix, movie);
}

// Writes `bytes` to a new file `temp`, staged for `final_path`: once created, the file is
// removed again unless the answer is committed.
Result<platform::StagedOutput> stage_file(const fs::path& final_path, const fs::path& temp, std::string_view bytes) {
  // "x": created exclusively, so a name planted in the folder is never written through (nor removed).
  File file(std::fopen(temp.c_str(), "wbx"));
  if (!file) return std::unexpected(AppError::io_errno());
  platform::StagedOutput staged(final_path, OwnedPath(temp));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  const int saved = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (!written || !closed) {
    return std::unexpected(AppError::io(std::error_code(written ? errno : saved, std::system_category())));
  }
  return staged;
}

// Saves the movie under a fresh name in `folder`, through a short "<prefix>.part" file.
Result<fs::path> save_movie(std::string_view url, std::string_view body, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  const std::string movie = url_file_name(url).value_or(new_uuid_v4() + ".swf");
  const std::string prefix = new_uuid_v4().substr(0, 8);
  const fs::path target = folder / saved_name(prefix, sanitize_file_name(movie));
  // The temporary name is short whatever the movie's name, so it fits wherever the final one does.
  auto staged = stage_file(target, folder / (prefix + ".part"), body);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto committed = staged->commit(); !committed) return std::unexpected(AppError::io(committed.error()));
  log::info(kTarget, "[URL Import] Saved {} bytes -> {}", body.size(), target.string());
  return target;
}

// Bytes of the path, query and fragment that the URL syntax does not allow as they stand:
// controls, the blank, what is not ASCII and the few printable characters it reserves nowhere.
bool needs_percent_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string encode_url(std::string_view url) {
  // The scheme and host stay as given; only what follows the host is encoded.
  const std::size_t authority = url.find("://");
  const std::size_t start = authority == std::string_view::npos ? 0 : url.find_first_of("/?#", authority + 3);
  if (start == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  for (unsigned char c : url.substr(start)) {
    if (needs_percent_encoding(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

fs::path download_folder() {
  const std::optional<fs::path> local = platform::local_app_data_dir();
  std::error_code ec;
  const fs::path base = local ? *local : fs::temp_directory_path(ec);
  return base / "tarnwickswfconverter" / "downloads";
}

std::optional<std::string> url_file_name(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  std::string_view piece = slash == std::string_view::npos ? url : url.substr(slash + 1);
  piece = piece.substr(0, piece.find('?'));
  if (piece.size() < 4) return std::nullopt;
  std::string tail(piece.substr(piece.size() - 4));
  std::ranges::transform(tail, tail.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (tail != ".swf") return std::nullopt;
  return std::string(piece);
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      // One "_" per character: skip its continuation bytes.
      out.push_back('_');
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

Result<fs::path> download_swf(std::string_view url, const DownloadOptions& options) {
  // "my movie.swf" is sent as "my%20movie.swf"; a "%" already there is left as it is.
  auto body = fetch_body(encode_url(url), options);
  if (!body) return std::unexpected(std::move(body.error()));
  KESTREL_TRY(check_movie(*body, options.stop));
  return save_movie(url, *body, options.folder.empty() ? download_folder() : options.folder);
}

}  // namespace kestrel
