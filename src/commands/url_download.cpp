#include "commands/url_download.h"

#include "base/http_status.h"
#include "base/log.h"
#include "base/uuid.h"
#include "platform/folders.h"
#include "swf/swf.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kCommands;
constexpr const char* kUserAgent = "TarnwickSWFConverter/1.0";

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// libcurl's process-wide set-up is not thread-safe on its own; do it once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the transfer learnt while the body arrived.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t max_bytes = 0;
  std::string body;
  long status = 0;
  bool too_large = false;
  bool bad_status = false;
  std::stop_token stop;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
  // An error page is never kept: the status alone is the answer.
  if (t.status < 200 || t.status > 299) {
    t.bad_status = true;
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if ((declared > 0 && static_cast<std::uint64_t>(declared) > t.max_bytes) || t.body.size() + n > t.max_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

AppError too_large(std::uint64_t max_bytes) {
  return AppError::job(fmt::format("Downloaded file is too large (limit {} MiB)", max_bytes / (1024 * 1024)));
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
  return AppError::job(fmt::format("Download incomplete: {} bytes arrived and unpack to {}, the movie's header declares {}",
                                   body.size(), unpacked->size(), declared));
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

// Writes a new file; a file this call created is removed again when writing it fails.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  // "x": created exclusively, so a name planted in the folder is never written through.
  File file(std::fopen(path.c_str(), "wbx"));
  if (!file) return std::unexpected(AppError::io_errno());
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  const int saved = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (written && closed) return {};
  std::error_code ignored;
  fs::remove(path, ignored);
  return std::unexpected(AppError::io(std::error_code(written ? errno : saved, std::system_category())));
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
  global_init();
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(AppError::job("HTTP client error: could not create a transfer handle"));
  CURL* h = handle.get();
  Transfer transfer;
  transfer.handle = h;
  transfer.max_bytes = options.max_bytes;
  transfer.stop = options.stop;
  char error_text[CURL_ERROR_SIZE] = {};
  // "my movie.swf" is sent as "my%20movie.swf"; a "%" already there is left as it is.
  const std::string address = encode_url(url);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Redirects stay on the web: a server cannot send the client to file:, ftp: or any other scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
  const std::string reason = code == CURLE_ABORTED_BY_CALLBACK ? std::string("cancelled")
                             : error_text[0]                   ? std::string(error_text)
                                                               : std::string(curl_easy_strerror(code));
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(options.max_bytes));
  if (transfer.bad_status || (code == CURLE_OK && (transfer.status < 200 || transfer.status > 299))) {
    return std::unexpected(AppError::job("Download failed with HTTP " + http_status_text(transfer.status)));
  }
  if (code != CURLE_OK) {
    // A final answer's head had arrived when the failure came: it was the body that could not be
    // read. A refused redirect is a failed request.
    if (transfer.status >= 200 && transfer.status <= 299) return std::unexpected(AppError::job("Failed to read download body: " + reason));
    return std::unexpected(AppError::job("Download failed: " + reason));
  }
  const std::string& body = transfer.body;
  if (body.size() <= 2) return std::unexpected(AppError::job("Downloaded file is too small to be a SWF"));
  if (!is_swf_signature(body)) {
    return std::unexpected(AppError::job("Downloaded content is not a valid SWF (expected FWS/CWS/ZWS header)"));
  }
  if (auto incomplete = cut_short(body, options.stop)) return std::unexpected(std::move(*incomplete));

  const fs::path folder = options.folder.empty() ? download_folder() : options.folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  const std::string movie = url_file_name(url).value_or(new_uuid_v4() + ".swf");
  const std::string prefix = new_uuid_v4().substr(0, 8);
  const fs::path target = folder / saved_name(prefix, sanitize_file_name(movie));
  // The temporary name is short whatever the movie's name, so it fits wherever the final one does.
  const fs::path part = folder / (prefix + ".part");
  KESTREL_TRY(write_new_file(part, body));
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(AppError::io(ec));
  }
  log::info(kTarget, "[URL Import] Saved {} bytes -> {}", body.size(), target.string());
  return target;
}

}  // namespace kestrel
