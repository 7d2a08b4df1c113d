#pragma once
// The local-file protocol: serves files to the page only from inside one scope folder (the
// preview folder), with byte ranges for the audio element.
//
// The requested path is percent-decoded exactly once; a path with a NUL, a ".." component, a
// malformed escape or no leading "/" is refused. The real path of the file actually opened
// (every symbolic link resolved) must lie below the real path of the scope folder, so a link
// planted inside the scope cannot expose a file outside it.

#include "base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The outcome of a "range" header for a file of `size` bytes: none when the header is to be
// ignored (not one well-formed "bytes=" range: the whole file is sent); an empty length when the
// range cannot be satisfied (416).
struct RangeRequest {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeRequest parse_byte_range(std::string_view header, std::uint64_t size);

struct LocalFileResponse {
  int status = 403;  // 200, 206, 403 (refused), 404 (no such file in scope), 416
  std::string content_type;
  std::optional<std::string> content_range;  // for 206 and 416
  std::uint64_t file_size = 0;
  // For 200 and 206: the open file and the part of it to send.
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Answers a request for `encoded_path` (the percent-encoded absolute path from the request's
// address) with an optional "range" header value.
LocalFileResponse serve_local_file(const std::filesystem::path& scope, std::string_view encoded_path,
                                   std::optional<std::string_view> range_header);

// The `length` bytes at `offset` of a 200 or 206 answer's file; none when they cannot be read.
std::optional<std::string> read_response_body(const LocalFileResponse& response);

// The percent-decoded text, or none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The folder whose files the page may load: the folder of the preview's sound file,
// kestrel/preview in the local application-data folder (in the working folder when that is unknown).
std::filesystem::path preview_scope_dir();

}  // namespace kestrel::app
