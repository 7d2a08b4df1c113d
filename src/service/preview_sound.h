#pragma once
// The preview's sound: the files one instance of the program keeps in the preview folder, and
// the build of a loaded movie's track, which runs beside the preview thread so that the movie's
// pictures never wait for its sound.
//
// Each instance names its files with an id of its own and holds a lock file (flock) for as long
// as it lives; an instance that starts sweeps the files of every instance whose lock is free,
// that is, of every instance that has ended, however it ended. One window's load therefore never
// replaces or deletes another's sound.

#include "base/bounded_channel.h"
#include "base/unique_fd.h"
#include "engine/media/audio.h"
#include "model/app_settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

// Builds a movie's sound track into a WAV file, giving up once `stop` is set.
using SoundTrackMaker = std::function<Status(MovieBytes movie, const std::filesystem::path& wav,
                                             const AppSettings& settings, const std::atomic<bool>* stop)>;

// One instance's files in the preview folder: "preview_audio_<id>.wav" (the sound of the loaded
// movie), "preview_audio_<id>.<n>.part" (a track being built) and "preview_audio_<id>.lock",
// locked while the instance lives. Made once per preview thread; removes its files when it goes.
class PreviewFiles {
 public:
  // Sweeps the files of ended instances from `folder`, then claims a new id and its lock. The
  // folder is created when missing; when it cannot be, or the lock cannot be made, the instance
  // still has its names (its sound then fails to be written, and the preview plays silently).
  explicit PreviewFiles(std::filesystem::path folder);
  ~PreviewFiles();
  PreviewFiles(const PreviewFiles&) = delete;
  PreviewFiles& operator=(const PreviewFiles&) = delete;

  const std::string& id() const { return id_; }
  // The loaded movie's sound file of this instance.
  std::filesystem::path sound() const;
  // Where the build numbered `n` writes, before its finished track becomes sound().
  std::filesystem::path part(std::uint64_t n) const;

 private:
  std::filesystem::path folder_;
  std::string id_;
  UniqueFd lock_;  // flock'd for the instance's life
};

// Removes from `folder` the files of every instance whose lock file is not locked, the lock last.
// Files of live instances, and files that are not an instance's, are left alone.
void sweep_ended_preview_files(const std::filesystem::path& folder);

// The track of one loaded movie, built on a thread of its own into a part file that becomes the
// sound file only when it is whole and the build was not stopped. Requests for the sound wait
// for the build without holding up the preview thread: they are answered when it ends.
class PreviewSoundBuild {
 public:
  using Reply = ChannelSender<std::optional<std::string>>;

  PreviewSoundBuild(std::vector<std::uint8_t> movie, std::filesystem::path part, std::filesystem::path sound,
                    AppSettings settings, SoundTrackMaker make);
  // Stops the build and waits for its thread.
  ~PreviewSoundBuild();
  PreviewSoundBuild(const PreviewSoundBuild&) = delete;
  PreviewSoundBuild& operator=(const PreviewSoundBuild&) = delete;

  // Sets the build's stop flag and answers its waiting requests with no sound. Returns at once;
  // once it has returned, nothing is put at the sound file's path any more.
  void stop();
  // Whether the build's thread has done its work (its destruction then waits for nothing).
  bool finished() const;
  // Answers `reply` with the sound file's path once the build has ended (at once when it has):
  // the path when the track was built and its file exists, none otherwise.
  void answer_when_done(Reply reply);
  const std::filesystem::path& sound() const { return sound_; }

 private:
  void run(std::vector<std::uint8_t> movie, AppSettings settings, SoundTrackMaker make);
  std::optional<std::string> answer_locked() const;

  const std::filesystem::path part_;
  const std::filesystem::path sound_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;  // guards the members below; taken alone
  bool stopped_ = false;      // stop() was called
  bool done_ = false;         // the build ended, and the sound is at `sound_` when `built_`
  bool built_ = false;
  std::vector<Reply> waiting_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace kestrel
