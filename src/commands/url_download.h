#pragma once
// Fetching a movie from a web address into the download folder, for the URL import.

#include "model/app_error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestrel {

struct DownloadOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Bodies longer than this are refused, by their declared length and while they arrive.
  std::uint64_t max_bytes = 256ull * 1024 * 1024;
  // Where the movie is saved; empty means the download folder of the user.
  std::filesystem::path folder;
  // A stop request aborts the transfer at its next progress callback (at least once a second).
  std::stop_token stop;
};

// Downloads `url` (already trimmed and checked for http:// or https://), checks that the body
// starts like a SWF file and saves it under a fresh name. Answers the saved file's path. The body
// is written to a short "<prefix>.part" file renamed when complete, so a failure leaves no file
// behind and the temporary name fits wherever the final one does.
Result<std::filesystem::path> download_swf(std::string_view url, const DownloadOptions& options = {});

// `url` with every byte after its host that the URL syntax does not allow as it stands (a blank,
// a control, what is not ASCII, and " < > \ ^ ` { | }) written as "%XX"; "%" itself is kept.
std::string encode_url(std::string_view url);

// The local data folder (or the temporary folder), then tarnwickswfconverter/downloads.
std::filesystem::path download_folder();

// The movie name an address offers: the piece after its last "/", cut at its first "?", when it
// is at least 4 bytes long and ends in ".swf" in any letter case.
std::optional<std::string> url_file_name(std::string_view url);

// Every character that is not an ASCII letter, digit, "-", "." or "_" becomes one "_".
std::string sanitize_file_name(std::string_view name);

}  // namespace kestrel
