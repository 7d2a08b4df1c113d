#include "model/app_settings.h"

#include "base/file_bytes.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_name.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "model/record_json.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kAppSettings;
constexpr std::uint64_t kMaxSettingsBytes = 4 * 1024 * 1024;

constexpr const char* kOutputFolder = "TarnwickSWFConverter";
constexpr const char* kOldOutputFolder = "TarnwickSWFConverter_Output";

// Without a roaming folder the settings live in "kestrel.json" of the working directory; load
// and save both use it, so saved settings are found again.
fs::path store_path() { return settings_path().value_or(fs::path("kestrel.json")); }

// Rewrites `target` in place: opened without following a FIFO's wait or creating anything but a
// regular file, then truncated and written. Used only where no temporary file can be made beside
// it; an interrupted write can then leave a torn file, which the next load keeps aside.
std::error_code rewrite_in_place(const fs::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!fd) return last_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  if (::ftruncate(fd.get(), 0) != 0) return last_os_error();
  std::error_code failure = write_all(fd.get(), std::as_bytes(std::span(bytes)));
  if (!failure && ::fsync(fd.get()) != 0) failure = last_os_error();
  if (auto closed = fd.close(); closed && !failure) failure = closed;
  return failure;
}

// Replaces `path` with `bytes` in one step: the bytes go to a fresh file in the same folder, are
// flushed to disk and renamed over the old file, so an interrupted save leaves either the old or
// the new settings, never a torn file. On failure the temporary file is removed. A folder in
// which no file can be made (read-only, while the settings file itself is writable) gets the
// file rewritten in place instead.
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
  if (!fd) return rewrite_in_place(target, bytes);
  std::error_code failure = write_all(fd.get(), std::as_bytes(std::span(bytes)));
  if (!failure && ::fsync(fd.get()) != 0) failure = last_os_error();
  if (auto closed = fd.close(); closed && !failure) failure = closed;
  if (!failure && ::rename(temp.c_str(), target.c_str()) != 0) failure = last_os_error();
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

// Why the file at the settings path could not be used; none when nothing stands there at all.
using Unusable = std::optional<std::string>;

// Only a regular file of at most kMaxSettingsBytes is read: a folder, FIFO or device there, or a
// huge file, would otherwise end, block or exhaust the program at start-up.
std::expected<AppSettings, Unusable> read_settings_file(const fs::path& path) {
  auto read = read_regular_file(path, kMaxSettingsBytes);
  if (!read) {
    std::error_code ec;
    if (read.error().code == std::errc::no_such_file_or_directory && !fs::exists(fs::symlink_status(path, ec)))
      return std::unexpected(Unusable{});
    if (read.error().reason == FileReadError::Reason::TooLarge)
      return std::unexpected(fmt::format("larger than {} MiB", kMaxSettingsBytes / (1024 * 1024)));
    return std::unexpected(read.error().text());
  }
  const std::string_view text(reinterpret_cast<const char*>(read->data()), read->size());
  if (!is_valid_utf8(text)) return std::unexpected("not UTF-8 text");
  auto settings = app_settings_from_text(text);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::move(*settings);
}

// Moves an unusable settings file (or whatever stands at its path) to "kestrel.json.bad" beside
// it, replacing an older one, so that the next save cannot destroy what the user may still want
// to mend by hand.
void keep_aside(const fs::path& path, const std::string& reason) {
  fs::path kept = path;
  kept += ".bad";
  std::error_code ec;
  fs::remove_all(kept, ec);
  fs::rename(path, kept, ec);
  if (ec) {
    log::warn(kTarget,
              "[Settings] The settings file {} cannot be used ({}) and could not be kept aside ({}); the defaults "
              "are used",
              path.string(), reason, os_error_text(ec));
    return;
  }
  log::warn(kTarget, "[Settings] The settings file {} cannot be used ({}); it was kept as {} and the defaults are used",
            path.string(), reason, kept.string());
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
  // "." only for a process without a home folder.
  const fs::path base =
      platform::user_dir_or_home({platform::UserDir::Videos, platform::UserDir::Documents}).value_or(".");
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
  const fs::path path = store_path();
  auto read = read_settings_file(path);
  if (!read && read.error()) keep_aside(path, *read.error());
  AppSettings settings = read ? std::move(*read) : defaults();
  if (auto migrated = migrated_output_dir(settings.output_dir)) {
    settings.output_dir = std::move(*migrated);
    (void)settings.save();  // the migrated value is used whether or not it could be written
  }
  return settings;
}

namespace {

// Holds an exclusive lock on the settings folder while a save reads and writes the file, so that
// the saves of two instances never interleave. A folder that cannot be locked leaves the save
// unguarded rather than refused.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& settings_file)
      : folder_(::open((settings_file.has_parent_path() ? settings_file.parent_path() : fs::path(".")).c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (folder_) {
      while (::flock(folder_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  UniqueFd folder_;  // closing it releases the lock
};

// The parent folder made, the record written over the file; under the store's locks.
Status write_settings(const fs::path& path, const AppSettings& settings) {
  auto text = settings_to_pretty_json(settings);
  if (!text) return std::unexpected(AppError::config(std::move(text.error())));
  if (auto ec = replace_file(path, *text)) return std::unexpected(AppError::io(ec));
  return {};
}

Status make_parent(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return {};
}

template <class T>
void take_change(T& current, const T& base, const T& next) {
  if (!(next == base)) current = next;
}

}  // namespace

Status AppSettings::save() const {
  const fs::path path = store_path();
  std::lock_guard lock(save_mutex());
  KESTREL_TRY(make_parent(path));
  const StoreLock between_instances(path);
  return write_settings(path, *this);
}

Result<AppSettings> AppSettings::save_changes(const AppSettings& base, const AppSettings& next) {
  const fs::path path = store_path();
  std::lock_guard lock(save_mutex());
  KESTREL_TRY(make_parent(path));
  const StoreLock between_instances(path);
  AppSettings merged = next;
  if (auto current = read_settings_file(path)) {
    merged = std::move(*current);
    take_change(merged.output_dir, base.output_dir, next.output_dir);
    take_change(merged.default_format, base.default_format, next.default_format);
    take_change(merged.default_quality, base.default_quality, next.default_quality);
    take_change(merged.max_concurrent_jobs, base.max_concurrent_jobs, next.max_concurrent_jobs);
    take_change(merged.ffmpeg_path, base.ffmpeg_path, next.ffmpeg_path);
    take_change(merged.recent_files, base.recent_files, next.recent_files);
    take_change(merged.last_import_dir, base.last_import_dir, next.last_import_dir);
  }
  KESTREL_TRY(write_settings(path, merged));
  return merged;
}

}  // namespace kestrel
