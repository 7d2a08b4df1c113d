/*
 * Removes temporary files that an earlier run left behind, but only when a file lock shows that no
 * other instance is running. The lock is taken exclusively, the temporary and output folders are
 * swept under it, and it is then turned into a shared lock for the caller to keep. Files are
 * chosen by name alone: a known prefix, a UUID and a fitting ending.
 */
#include "engine/media/leftover_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <system_error>

#include "base/log.h"
#include "platform/folders.h"
#include "platform/staged_output.h"

namespace kestrel {

namespace {

constexpr const char* kTarget = "kestrel_lib::engine::encoder";

// Accepts the 8-4-4-4-12 form with lower-case hex digits only; upper case is refused.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_leftover_in_output(std::string_view name) {
  // The empty suffix lets the second kind carry any extension, or none.
  return is_temp_name(name, platform::kTempAudioPrefix, ".wav") || is_temp_name(name, platform::kTempOutputPrefix, "");
}

bool is_leftover_in_temp(std::string_view name) {
  return is_temp_name(name, "kestrel_audio_", ".swf") || is_temp_name(name, "kestrel_audio_", ".flv") ||
         is_temp_name(name, "kestrel_stream_", ".swf");
}

// Removes the regular files of `dir` whose names pass `leftover`; `into_folders` also looks one
// level down (the sequence folders of an output folder).
std::size_t sweep(const std::filesystem::path& dir, bool (*leftover)(std::string_view), bool into_folders) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened sets ec at once, so it counts as 0 removed; an error while
  // advancing ends the sweep with the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code type_ec;
    const std::string name = entry.path().filename().string();
    // is_regular_file follows links, so the link test is needed to leave symbolic links alone.
    if (entry.is_regular_file(type_ec) && !entry.is_symlink(type_ec) && leftover(name)) {
      // Kept apart from ec, so one file that cannot be removed does not end the loop.
      std::error_code rm;
      if (std::filesystem::remove(entry.path(), rm)) {
        log::info(kTarget, "[Encoder] Removed leftover temporary file {}", entry.path().string());
        ++removed;
      }
    } else if (into_folders && entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      // Passing false stops the descent after one level.
      removed += sweep(entry.path(), leftover, false);
    }
  }
  return removed;
}

}  // namespace

bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < 36 || !is_uuid_text(name.substr(0, 36))) return false;
  std::string_view rest = name.substr(36);
  if (!suffix.empty()) return rest == suffix;
  // With no suffix given, ".mp4" or nothing may follow the UUID, but "." or "_old" may not.
  return rest.empty() || (rest.size() > 1 && rest[0] == '.' && rest.find('/') == std::string_view::npos);
}

InstanceLock::InstanceLock(const std::filesystem::path& lock_file)
    : fd_(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (!fd_.valid()) return;
  // Granted only when no other instance holds its shared lock.
  alone_ = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  // Otherwise join the others (waiting while one of them cleans up).
  if (!alone_) (void)::flock(fd_.get(), LOCK_SH);
}

void InstanceLock::share() {
  // Locking the same descriptor again converts the lock, which lets instances waiting in their
  // constructor go on.
  if (fd_.valid() && alone_) (void)::flock(fd_.get(), LOCK_SH);
}

std::size_t remove_leftover_temp_files(const std::filesystem::path& temp_dir, const std::filesystem::path& output_dir) {
  std::size_t removed = 0;
  if (!temp_dir.empty()) removed += sweep(temp_dir, is_leftover_in_temp, false);
  if (!output_dir.empty()) removed += sweep(output_dir, is_leftover_in_output, true);
  return removed;
}

InstanceLock claim_instance_and_remove_leftovers(const std::filesystem::path& output_dir) {
  auto local = platform::local_app_data_dir();
  if (!local) return InstanceLock{};
  std::error_code ec;
  // The folder must exist first, since opening the lock file creates the file but not its parents.
  std::filesystem::create_directories(*local / "kestrel", ec);
  InstanceLock lock(*local / "kestrel" / "instance.lock");
  if (lock.alone()) {
    const auto temp = std::filesystem::temp_directory_path(ec);
    // Without a temporary folder an empty path is passed, which skips that sweep but still cleans
    // output_dir.
    const std::size_t removed = remove_leftover_temp_files(ec ? std::filesystem::path{} : temp, output_dir);
    if (removed > 0) log::info(kTarget, "[Encoder] Removed {} leftover temporary files of an earlier run", removed);
  }
  // Must come after the sweep: sharing earlier would let another instance start and lose its new
  // files to it.
  lock.share();
  return lock;
}

}  // namespace kestrel
