#include "model/app_settings.h"

#include "base/path_name.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "model/record_json.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutputFolder = "TarnwickSWFConverter";
constexpr const char* kOldOutputFolder = "TarnwickSWFConverter_Output";

// Without a roaming folder the settings live in "kestrel.json" of the working directory; load
// and save both use it, so saved settings are found again.
fs::path store_path() { return settings_path().value_or(fs::path("kestrel.json")); }

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Replaces `path` with `bytes` in one step: the bytes go to a fresh file in the same folder, are
// flushed to disk and renamed over the old file, so an interrupted save leaves either the old or
// the new settings, never a torn file. On failure the temporary file is removed.
std::error_code replace_file(const fs::path& path, std::string_view bytes) {
  // Write through a symbolic link to its target, as an in-place rewrite would.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + new_uuid_v4() + ".tmp");

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return last_error();
  std::error_code failure = write_all(fd.get(), std::as_bytes(std::span(bytes)));
  if (!failure && ::fsync(fd.get()) != 0) failure = last_error();
  if (auto closed = fd.close(); closed && !failure) failure = closed;
  if (!failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = last_error();
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
  }
  // Make the rename itself durable; a folder that cannot be synced does not undo the save.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

// Saves are serialised within the process so that two of them never race on the folder.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

std::optional<AppSettings> read_settings_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  auto settings = app_settings_from_text(text);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

// The output folder with an old last component "TarnwickSWFConverter_Output" renamed; none when
// the last component is anything else.
std::optional<fs::path> migrated_output_dir(const fs::path& dir) {
  if (file_name_text(dir) != kOldOutputFolder) return std::nullopt;
  std::string text = dir.native();
  // Drop what hides the last component: trailing separators and "." components.
  for (;;) {
    if (text.ends_with('/')) {
      text.pop_back();
    } else if (text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  return fs::path(text).replace_filename(kOutputFolder);
}

}  // namespace

AppSettings AppSettings::defaults() {
  fs::path base = ".";
  if (auto videos = platform::videos_dir()) {
    base = *videos;
  } else if (auto documents = platform::documents_dir()) {
    base = *documents;
  }
  AppSettings s;
  s.output_dir = base / kOutputFolder;
  return s;
}

std::optional<fs::path> settings_path() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kestrel" / "kestrel.json";
}

AppSettings AppSettings::load() {
  AppSettings settings = read_settings_file(store_path()).value_or(defaults());
  if (auto migrated = migrated_output_dir(settings.output_dir)) {
    settings.output_dir = std::move(*migrated);
    (void)settings.save();  // the migrated value is used whether or not it could be written
  }
  return settings;
}

Status AppSettings::save() const {
  const fs::path path = store_path();
  std::lock_guard lock(save_mutex());
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(AppError::io(ec));
  }
  auto text = settings_to_pretty_json(*this);
  if (!text) return std::unexpected(AppError::config(std::move(text.error())));
  if (auto ec = replace_file(path, *text)) return std::unexpected(AppError::io(ec));
  return {};
}

}  // namespace kestrel
