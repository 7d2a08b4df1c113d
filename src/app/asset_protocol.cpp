/*
 * Turns a percent-encoded path and an optional range header into a status, header values and an
 * open descriptor. serve_local_file decodes the path, resolves symbolic links, compares the result
 * with the real scope folder and opens it, then lets parse_byte_range pick the part to send. The
 * answer takes over the descriptor, so read_response_body reads the very file whose size was
 * measured, even if its name has since been given to another. Only 200 and 206 answers carry a
 * file.
 */
#include "app/asset_protocol.h"

#include "app/embedded_assets.h"
#include "service/preview.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only: for an unsigned type from_chars takes no sign or leading space, and the end
// check turns down "5x". A number too large for 64 bits gives none, so a range holding one is
// ignored.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// True when `path` is strictly below `folder`, comparing whole components.
bool is_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

// The real path of an open descriptor, as the kernel knows it.
std::optional<fs::path> real_path_of(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return target;
}

LocalFileResponse status_only(int status) {
  LocalFileResponse r;
  r.status = status;
  return r;
}

}  // namespace

// A "+" stays a "+". Slashes may arrive escaped, so "%2Ftmp%2Fa.wav" becomes "/tmp/a.wav".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: in "ab%4", i is 2 and i + 2 equals the size, so the
    // escape is malformed.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

RangeRequest parse_byte_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  std::string_view spec = trim(header.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole file serves them as well.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  if (first_text.empty()) {
    // "bytes=-N": the last N bytes.
    auto suffix = parse_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {.unsatisfiable = true};
    // A suffix longer than the file means all of it: "bytes=-500" of 300 bytes gives first 0,
    // length 300. Without the minimum, size - length would wrap around.
    const auto length = std::min(*suffix, size);
    return {.range = ByteRange{size - length, length}};
  }
  auto first = parse_number(first_text);
  if (!first) return {};
  // For an empty file size - 1 would wrap to the largest number. The 0 used instead is never sent,
  // since any first position fails the size check below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = parse_number(last_text);
    // A reversed range such as "5-3" is malformed rather than unsatisfiable, so the header is
    // ignored.
    if (!given || *given < *first) return {};
    // An end past the file is cut to its last byte: "200-9999" of 1000 bytes gives last 999,
    // length 800.
    last = std::min(*given, last);
  }
  if (*first >= size) return {.unsatisfiable = true};
  return {.range = ByteRange{*first, last - *first + 1}};
}

LocalFileResponse serve_local_file(const fs::path& scope, std::string_view encoded_path,
                                   std::optional<std::string_view> range_header) {
  auto decoded = percent_decode(encoded_path);
  // A NUL must be refused here because open() takes a C string and would stop at it, opening a
  // different path from the one checked.
  if (!decoded || decoded->empty() || decoded->front() != '/' || decoded->find('\0') != std::string::npos)
    return status_only(403);
  fs::path requested(*decoded);
  // Must come before lexically_normal, which folds ".." away and would leave nothing to refuse.
  for (const auto& part : requested)
    if (part == "..") return status_only(403);
  requested = requested.lexically_normal();

  std::error_code ec;
  const fs::path real_scope = fs::weakly_canonical(scope, ec);
  if (ec) return status_only(403);
  // A file that does not exist inside the scope is "not found"; anything else outside is refused.
  const fs::path real_requested = fs::weakly_canonical(requested, ec);
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a missing
  // file below the scope passes this check and gets its 404 from the failed open.
  if (ec || !is_below(real_requested, real_scope)) return status_only(403);

  // Non-blocking, so a planted FIFO cannot hold the request; only regular files are served.
  UniqueFd fd(::open(real_requested.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return status_only(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
  // Checked again on what was actually opened: a link swapped in after the first check still
  // cannot lead outside.
  if (auto opened = real_path_of(fd.get()); opened && !is_below(*opened, real_scope)) return status_only(403);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return status_only(403);
  if (!S_ISREG(st.st_mode)) return status_only(404);

  LocalFileResponse r;
  // Named after the resolved path: a link "a.html" to "b.wav" is sent as audio/wav.
  r.content_type = std::string(content_type_for(real_requested.native()));
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  RangeRequest range = range_header ? parse_byte_range(*range_header, r.file_size) : RangeRequest{};
  if (range.unsatisfiable) {
    r.status = 416;
    r.content_range = fmt::format("bytes */{}", r.file_size);
    return r;
  }
  r.file = std::move(fd);
  if (range.range) {
    r.status = 206;
    r.offset = range.range->first;
    r.length = range.range->length;
    // The end position is inclusive: offset 200 and length 300 of 1000 bytes give "bytes
    // 200-499/1000". The length is at least 1 here, as parse_byte_range yields no empty range.
    r.content_range = fmt::format("bytes {}-{}/{}", r.offset, r.offset + r.length - 1, r.file_size);
  } else {
    r.status = 200;
    r.length = r.file_size;
  }
  return r;
}

std::optional<std::string> read_response_body(const LocalFileResponse& response) {
  std::string body(response.length, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    // pread may return fewer bytes than asked, so each pass continues at offset + done. It leaves
    // the descriptor's own position unchanged.
    const ssize_t n = ::pread(response.file.get(), body.data() + done, body.size() - done,
                              static_cast<off_t>(response.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // a read error, or the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return body;
}

fs::path preview_scope_dir() { return preview_folder(); }

}  // namespace kestrel::app
