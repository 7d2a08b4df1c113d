#include "platform/leftover_files.h"

#include "base/file_bytes.h"
#include "base/handle.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "platform/folders.h"
#include "platform/staged_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <system_error>

namespace kestrel::platform {

namespace {

constexpr std::string_view kTarget = log::targets::kEncoder;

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
  return is_temp_name(name, kTempAudioPrefix, ".wav") || is_temp_name(name, kTempOutputPrefix, "");
}

bool is_leftover_in_temp(std::string_view name) {
  return is_temp_name(name, "kestrel_audio_", ".swf") || is_temp_name(name, "kestrel_audio_", ".flv") ||
         is_temp_name(name, "kestrel_stream_", ".swf");
}

// The folder an image sequence is written into until its last frame: "_temp_output_{uuid}", with
// no extension.
bool is_sequence_leftover(std::string_view name) {
  return is_temp_name(name, kTempOutputPrefix, "") && name.size() == kTempOutputPrefix.size() + 36;
}

// A frame of an image sequence as the sequence writer names it: "frame_" with six or more
// digits, and the extension of one of the four sequence formats.
bool is_frame_name(std::string_view name) {
  if (!name.starts_with("frame_")) return false;
  name.remove_prefix(6);
  const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
  if (digits < 6) return false;
  name.remove_prefix(digits);
  return name == ".png" || name == ".bmp" || name == ".jpg" || name == ".tiff";
}

// A folder the sweep holds open: every name it removes is taken relative to `fd`, so a name
// that is swapped for a link, or for another folder, after the check never redirects a removal.
struct OpenFolder {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  uid_t owner = 0;
  std::optional<std::uint64_t> mount;  // none when the kernel does not say: nothing below is entered
  std::filesystem::path path;          // for the log only
};

// The mount the open folder lies on; none when the kernel does not say.
std::optional<std::uint64_t> mount_id(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return sx.stx_mnt_id;
}

std::optional<OpenFolder> held(UniqueFd fd, std::filesystem::path path) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto mount = mount_id(fd.get());
  return OpenFolder{std::move(fd), st.st_dev, st.st_ino, st.st_uid, mount, std::move(path)};
}

// A folder the user named (the output folder, the temporary folder): a link to it is followed.
std::optional<OpenFolder> open_named_folder(const std::filesystem::path& path) {
  return held(UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path);
}

// An entry of `parent` is the program's own only when it is owned by this user and lies on the
// parent's file system; in a shared sticky folder another account owns what it planted there.
bool own_entry_on(const OpenFolder& parent, uid_t owner, dev_t device) {
  return owner == ::geteuid() && device == parent.device;
}

// A folder inside `parent`, opened once without following a link, and only when it is this
// user's, on the parent's device and on the parent's mount: a bind mount named like a leftover
// lies on a mount of its own, even where it shows the same device.
std::optional<OpenFolder> open_own_subfolder(const OpenFolder& parent, const char* name, const SweepHook& hook) {
  struct stat st {};
  if (::fstatat(parent.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || !own_entry_on(parent, st.st_uid, st.st_dev)) return std::nullopt;
  const std::filesystem::path path = parent.path / name;
  if (hook) hook(path, SweepStep::Checked);
  auto folder = held(UniqueFd(::openat(parent.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), path);
  // What was opened is checked again: the entry may have changed since it was looked at.
  if (!folder) return std::nullopt;
  if (!own_entry_on(parent, folder->owner, folder->device) || !folder->mount || folder->mount != parent.mount) {
    return std::nullopt;
  }
  return folder;
}

// The names in an open folder ("." and ".." left out).
std::vector<std::string> names_in(const OpenFolder& folder) {
  std::vector<std::string> names;
  UniqueFd copy(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return names;
  Handle<DIR, ::closedir> dir(::fdopendir(copy.get()));
  if (!dir) return names;
  (void)copy.release();  // the listing owns it now
  ::rewinddir(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes the entry `name` of `folder` when it is one of this user's regular files there. The
// removal takes the name itself: were it swapped for a link meanwhile, the link would go, never
// what it points at.
bool remove_own_file(const OpenFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || !own_entry_on(folder, st.st_uid, st.st_dev)) return false;
  return ::unlinkat(folder.fd.get(), name.c_str(), 0) == 0;
}

// An image sequence cut off by a crash: its frames and half-written images go, and then the
// folder when nothing else is left in it. Anything else in it (a name no sequence writes, a
// link, a folder) stays, and so does the folder then.
bool remove_sequence_leftover(const OpenFolder& parent, const std::string& name, const SweepHook& hook) {
  const auto folder = open_own_subfolder(parent, name.c_str(), hook);
  if (!folder) return false;
  if (hook) hook(folder->path, SweepStep::Opened);
  std::size_t frames = 0;
  for (const std::string& entry : names_in(*folder)) {
    if ((is_frame_name(entry) || is_temp_name(entry, kTempOutputPrefix, "")) && remove_own_file(*folder, entry)) {
      ++frames;
    }
  }
  // The name goes only while it still is the folder just emptied.
  struct stat st {};
  if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != folder->device ||
      st.st_ino != folder->inode) {
    return false;
  }
  if (::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return false;  // not empty: something else is in it
  log::info(kTarget, "[Encoder] Removed leftover image sequence folder {} ({} files)", folder->path.string(), frames);
  return true;
}

// Removes the regular files of `dir` whose names pass `leftover`; `into_folders` also looks one
// level down (the sequence folders of an output folder) and removes the temporary folders of cut
// image sequences.
std::size_t sweep(const OpenFolder& dir, bool (*leftover)(std::string_view), bool into_folders, const SweepHook& hook) {
  std::size_t removed = 0;
  for (const std::string& name : names_in(dir)) {
    if (leftover(name) && remove_own_file(dir, name)) {
      log::info(kTarget, "[Encoder] Removed leftover temporary file {}", (dir.path / name).string());
      ++removed;
    } else if (into_folders && is_sequence_leftover(name)) {
      if (remove_sequence_leftover(dir, name, hook)) ++removed;
    } else if (into_folders) {
      if (auto folder = open_own_subfolder(dir, name.c_str(), hook)) removed += sweep(*folder, leftover, false, hook);
    }
  }
  return removed;
}

// A record holds at most this many folders after a start-up's rewrite; each run start adds a
// folder at most once per process, so it stays far below kMaxRecordBytes.
constexpr std::size_t kMaxRunFolders = 256;
constexpr std::uint64_t kMaxRecordBytes = 1024 * 1024;

std::error_code append_entry(const std::filesystem::path& record_file, const std::filesystem::path& folder) {
  std::error_code ec;
  if (record_file.has_parent_path()) std::filesystem::create_directories(record_file.parent_path(), ec);
  UniqueFd fd(::open(record_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return last_os_error();
  // One write per entry: appends of two instances never mix within an entry.
  std::string entry = folder.native();
  entry.push_back('\0');
  if (auto failed = write_all(fd.get(), std::as_bytes(std::span(entry)))) return failed;
  return fd.close();
}

}  // namespace

void RunFolders::remember(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec || absolute.empty()) return;
  if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
  auto noted = noted_.lock();
  if (!noted->insert(absolute).second) return;
  if (auto failed = append_entry(file_, absolute)) {
    noted->erase(absolute);
    log::warn(kTarget, "[Encoder] Could not note the output folder {} for the start-up clean-up: {}", absolute.string(),
              os_error_text(failed));
  }
}

std::optional<std::filesystem::path> run_folder_record_file() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "kestrel" / "run_folders";
}

std::vector<std::filesystem::path> recorded_run_folders(const std::filesystem::path& record_file) {
  auto bytes = read_regular_file(record_file, kMaxRecordBytes);
  if (!bytes) return {};
  std::vector<std::filesystem::path> folders;
  std::set<std::filesystem::path> seen;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    // An entry cut by a full disk has no NUL after it and is not used.
    if (end == std::string_view::npos) break;
    std::filesystem::path folder(text.substr(start, end - start));
    start = end + 1;
    if (folder.is_absolute() && seen.insert(folder).second) folders.push_back(std::move(folder));
  }
  return folders;
}

void rewrite_run_folder_record(const std::filesystem::path& record_file,
                               const std::vector<std::filesystem::path>& folders) {
  std::string text;
  const std::size_t first = folders.size() > kMaxRunFolders ? folders.size() - kMaxRunFolders : 0;
  for (std::size_t i = first; i < folders.size(); ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folders[i], ec)) continue;
    text += folders[i].native();
    text.push_back('\0');
  }
  // A fresh file renamed over the record, so a record is never seen half written.
  std::filesystem::path temp = record_file;
  temp += "." + new_uuid_v4() + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  std::error_code failed = fd ? write_all(fd.get(), std::as_bytes(std::span(text))) : last_os_error();
  if (fd && !failed) failed = fd.close();
  if (!failed && ::rename(temp.c_str(), record_file.c_str()) != 0) failed = last_os_error();
  if (failed) {
    ::unlink(temp.c_str());
    log::warn(kTarget, "[Encoder] Could not rewrite the record of output folders {}: {}", record_file.string(),
              os_error_text(failed));
  }
}

bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < 36 || !is_uuid_text(name.substr(0, 36))) return false;
  std::string_view rest = name.substr(36);
  if (!suffix.empty()) return rest == suffix;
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
  if (fd_.valid() && alone_) (void)::flock(fd_.get(), LOCK_SH);
}

std::size_t remove_leftover_temp_files(const std::filesystem::path& temp_dir, const std::filesystem::path& output_dir,
                                       const SweepHook& hook) {
  std::size_t removed = 0;
  if (auto temp = temp_dir.empty() ? std::nullopt : open_named_folder(temp_dir)) {
    removed += sweep(*temp, is_leftover_in_temp, false, hook);
  }
  if (auto output = output_dir.empty() ? std::nullopt : open_named_folder(output_dir)) {
    removed += sweep(*output, is_leftover_in_output, true, hook);
  }
  return removed;
}

InstanceLock claim_instance_and_remove_leftovers(const std::filesystem::path& output_dir) {
  auto local = local_app_data_dir();
  if (!local) return InstanceLock{};
  std::error_code ec;
  std::filesystem::create_directories(*local / "kestrel", ec);
  InstanceLock lock(*local / "kestrel" / "instance.lock");
  if (lock.alone()) {
    const auto temp = std::filesystem::temp_directory_path(ec);
    std::size_t removed = remove_leftover_temp_files(ec ? std::filesystem::path{} : temp, output_dir);
    // The folders of the jobs that named their own, noted as their runs started.
    if (auto record = run_folder_record_file()) {
      const std::vector<std::filesystem::path> folders = recorded_run_folders(*record);
      for (const auto& folder : folders) {
        std::error_code same_ec;
        if (!output_dir.empty() && std::filesystem::equivalent(folder, output_dir, same_ec)) continue;
        removed += remove_leftover_temp_files({}, folder);
      }
      if (std::error_code exists_ec; std::filesystem::exists(*record, exists_ec))
        rewrite_run_folder_record(*record, folders);
    }
    if (removed > 0) log::info(kTarget, "[Encoder] Removed {} leftover temporary files of an earlier run", removed);
  }
  lock.share();
  return lock;
}

}  // namespace kestrel::platform
