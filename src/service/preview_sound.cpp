/*
 * Names the preview sound files of each running instance in a shared folder, removes those of
 * ended instances, and builds a movie's track on its own thread. A flock on a lock file marks an
 * instance as live, and a starting instance sweeps every id whose lock it can take. A build writes
 * to a part file and renames it to the sound path when complete, so a half-written track never
 * appears there. One mutex orders that rename against stop(), and whichever of the two takes the
 * waiting replies answers them.
 */
#include "service/preview_sound.h"

#include "base/exception_boundary.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "engine/media/process_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace kestrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = log::targets::kPreview;
constexpr std::string_view kPrefix = "preview_audio_";
constexpr std::string_view kLockSuffix = ".lock";

// The id of an instance's lock file name, or empty for any other name (a new lock still being
// made, a sound file, a stranger's file).
std::string_view lock_id(std::string_view name) {
  // "preview_audio_12ab.lock" gives "12ab"; with ".new" after it the name fails the suffix test.
  // The result is a view into `name` and lives no longer than that string.
  if (!name.starts_with(kPrefix) || !name.ends_with(kLockSuffix)) return {};
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kLockSuffix.size());
  const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '-';
  });
  return plain ? name : std::string_view{};
}

// O_CLOEXEC keeps the descriptor out of started programs, which could otherwise hold the flock
// after this process has ended.
UniqueFd open_lock(const fs::path& path, int flags) {
  return UniqueFd(::open(path.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
}

bool try_lock(const UniqueFd& fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Removes the files "preview_audio_<id>.*" in `folder` but the lock.
void remove_instance_files(const fs::path& folder, std::string_view id) {
  // The closing dot keeps id "12" from matching the files of "12ab".
  const std::string stem = std::string(kPrefix) + std::string(id) + ".";
  const std::string lock = std::string(kPrefix) + std::string(id) + std::string(kLockSuffix);
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(stem) && name != lock) doomed.push_back(it->path());
  }
  for (const fs::path& p : doomed) fs::remove(p, ec);
}

}  // namespace

void sweep_ended_preview_files(const fs::path& folder) {
  std::error_code ec;
  // Gathered first, since removing files during the iteration leaves open which entries it still
  // returns.
  std::vector<std::pair<fs::path, std::string>> locks;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const std::string_view id = lock_id(name); !id.empty()) locks.emplace_back(it->path(), std::string(id));
  }
  for (const auto& [path, id] : locks) {
    // A lock that can be taken belongs to an instance that has ended: a live one holds it. It is
    // kept until the instance's other files are gone, so a second sweeper finds them or nothing.
    UniqueFd fd = open_lock(path, 0);
    // Opened without O_CREAT, so a lock that another sweeper has just removed is not made anew.
    if (!fd || !try_lock(fd)) continue;
    remove_instance_files(folder, id);
    fs::remove(path, ec);
    log::info(kTarget, "[Preview] Removed the sound files of ended instance {}", id);
  }
}

PreviewFiles::PreviewFiles(fs::path folder) : folder_(std::move(folder)), id_(new_uuid_v4()) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  sweep_ended_preview_files(folder_);
  // Locked under a name no sweep reads, then given its own: a sweep never sees it unlocked.
  const fs::path lock = folder_ / (std::string(kPrefix) + id_ + std::string(kLockSuffix));
  const fs::path fresh = fs::path(lock).concat(".new");
  UniqueFd fd = open_lock(fresh, O_CREAT | O_EXCL);
  // The rename runs only once the lock is held, and the comma then tests its error. A flock
  // belongs to the open file, not to its name, so it survives the rename. On failure lock_ stays
  // empty, while sound() and part() still give names.
  if (!fd || !try_lock(fd) || (fs::rename(fresh, lock, ec), ec)) {
    log::warn(kTarget, "[Preview] No lock file for this instance's sound in {}", folder_.string());
    fs::remove(fresh, ec);
    return;
  }
  lock_ = std::move(fd);
}

PreviewFiles::~PreviewFiles() {
  std::error_code ec;
  // lock_ is closed only after this body, so no sweep can take the lock while the files are being
  // removed.
  remove_instance_files(folder_, id_);
  if (lock_) fs::remove(folder_ / (std::string(kPrefix) + id_ + std::string(kLockSuffix)), ec);
}

fs::path PreviewFiles::sound() const { return folder_ / (std::string(kPrefix) + id_ + ".wav"); }

fs::path PreviewFiles::part(std::uint64_t n) const {
  return folder_ / (std::string(kPrefix) + id_ + "." + std::to_string(n) + ".part");
}

PreviewSoundBuild::PreviewSoundBuild(std::vector<std::uint8_t> movie, fs::path part, fs::path sound,
                                     AppSettings settings, SoundTrackMaker make)
    : part_(std::move(part)), sound_(std::move(sound)) {
  // Started in the body, when all members are initialised, because run() uses them at once. The
  // thread keeps `this`, so the object must stay in place until the join.
  thread_ =
      std::thread([this, movie = std::move(movie), settings = std::move(settings), make = std::move(make)]() mutable {
        run(std::move(movie), std::move(settings), std::move(make));
      });
}

PreviewSoundBuild::~PreviewSoundBuild() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void PreviewSoundBuild::run(std::vector<std::uint8_t> movie, AppSettings settings, SoundTrackMaker make) {
  pthread_setname_np(pthread_self(), "swf-preview-snd");
  // Its FFmpeg runs (a decoder) are the preview's: clearing the job list leaves them alone.
  ProcessGroupScope group(ProcessGroup::Preview);
  // An exception becomes a failed Status here; leaving the thread function, it would end the
  // program.
  const Status made = at_boundary(
      [&] { return make(movie, part_, settings, &stop_); },
      [](const CaughtException& thrown) -> Status { return std::unexpected(AppError::audio(thrown.text())); });
  movie = {};
  std::error_code ec;
  bool stopped = false, built = false, missing = false;
  std::optional<std::string> answer;
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mutex_);
    stopped = stopped_;
    if (!stopped && made) {
      missing = !fs::exists(part_, ec);
      // Under the lock, so that no track lands at the sound's path once stop() has returned.
      if (!missing) built = (fs::rename(part_, sound_, ec), !ec);
    }
    // Both fields are set before answer_locked(), which reads them.
    built_ = built;
    done_ = true;
    answer = answer_locked();
    replies.swap(waiting_);
  }
  if (!built) fs::remove(part_, ec);
  if (stopped) {
    log::info(kTarget, "[Preview] Sound build stopped");
  } else if (!made) {
    log::info(kTarget, "[Preview] No audio for preview playback: {}", made.error());
  } else if (missing || !built) {
    log::info(kTarget, "[Preview] Audio extract reported OK but file missing");
  } else {
    log::info(kTarget, "[Preview] Audio extracted for playback: {}", sound_.string());
  }
  for (Reply& r : replies) (void)r.send(std::optional<std::string>(answer));
  // Set last, when no member is needed any more, so destroying a finished build hardly waits in
  // join().
  finished_ = true;
}

// Call with mutex_ held. A stopped build answers none even if the file exists, since a later build
// may have put its own track at the same path.
std::optional<std::string> PreviewSoundBuild::answer_locked() const {
  std::error_code ec;
  if (stopped_ || !done_ || !built_ || !fs::exists(sound_, ec)) return std::nullopt;
  return utf8_lossy(sound_.native());
}

void PreviewSoundBuild::stop() {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // `make` has a pointer to this flag and works outside the mutex; run() reads stopped_ under
    // it.
    stop_ = true;
    replies.swap(waiting_);
  }
  for (Reply& r : replies) (void)r.send(std::nullopt);
}

bool PreviewSoundBuild::finished() const { return finished_.load(); }

void PreviewSoundBuild::answer_when_done(Reply reply) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    // Test and push share one lock; otherwise the build could finish in between and leave the
    // reply waiting for good.
    if (!stopped_ && !done_) {
      waiting_.push_back(std::move(reply));
      return;
    }
    answer = answer_locked();
  }
  (void)reply.send(std::move(answer));
}

}  // namespace kestrel
