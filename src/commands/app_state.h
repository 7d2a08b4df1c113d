#pragma once
// The application state that every command receives: built once at start-up and never replaced.
// It has no lock of its own; each member protects itself.

#include "base/close_signal.h"
#include "base/guarded.h"
#include "model/app_settings.h"
#include "platform/child_reaper.h"
#include "platform/leftover_files.h"
#include "service/batch_manager.h"
#include "service/job_manager.h"
#include "service/preview.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace kestrel::commands {

// A place in the line of settings writes, taken when a command arrives: writes then land in the
// order their commands arrived, whichever command thread reaches the file first. A ticket
// dropped unused (its command failed before writing) lets the next one go.
class SettingsTicket {
 public:
  SettingsTicket(SettingsTicket&&) noexcept = default;
  SettingsTicket& operator=(SettingsTicket&&) = delete;
  ~SettingsTicket() { release(); }

 private:
  friend class SettingsStore;
  struct Line;
  SettingsTicket(std::shared_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
  // Blocks until every ticket taken before this one has been released.
  void wait_turn();
  void release();

  std::shared_ptr<Line> line_;
  std::uint64_t number_ = 0;
};

// The settings store: the settings file, and the settings in force (`SettingsInForce`), which it
// shares by reference count with the job manager.
//
// Two locks, always taken in this order: the turn of a `SettingsTicket`, held across one whole
// write of the settings file together with the matching change of the value in force, so that
// writers leave the file and the memory in the same final state, in arrival order; then the value
// lock inside `value_`, held only to copy or replace the record, never across file or process work.
class SettingsStore {
 public:
  explicit SettingsStore(AppSettings initial);

  // A place in the line of writes, for a save that is yet to come.
  SettingsTicket reserve();

  // The value lock itself, for the job manager, which holds it while it adds a job and copies the
  // record for every run.
  const std::shared_ptr<SettingsInForce>& shared() const { return value_; }

  // A copy of the whole record.
  AppSettings get();
  // Writes what `next` changes to the settings file once every earlier ticket is done (only the
  // fields this instance changed go onto the file as it stands, so another instance's saves are
  // kept); only when that succeeded does the record written become the value in force. Answers
  // that record: `next` with what other instances saved merged in, which a caller that saves
  // again must start from, or it would put back values it never changed.
  Result<AppSettings> save(AppSettings next, SettingsTicket ticket);
  Result<AppSettings> save(AppSettings next) { return save(std::move(next), reserve()); }
  // After the writes already in line: changes the value in force and writes the change to the
  // settings file as save does. The change stays in force when the write fails; the write's
  // failure is returned.
  Status update(const std::function<void(AppSettings&)>& change);

 private:
  // Writes the change from `stored_` to `next`; under the turn of a ticket. Answers the record
  // written.
  Result<AppSettings> store(const AppSettings& next);

  std::shared_ptr<SettingsTicket::Line> line_;
  std::shared_ptr<SettingsInForce> value_;
  // The record this instance last read from or wrote to the settings file: what it believes the
  // file holds, against which its own changes are told apart. Touched only under a ticket's turn.
  AppSettings stored_;
};

// The preview finds FFmpeg through the settings in force at each load, unless told otherwise.
inline PreviewConfig preview_config_for(PreviewConfig config, std::shared_ptr<SettingsStore> settings) {
  if (!config.settings) config.settings = [settings = std::move(settings)] { return settings->get(); };
  return config;
}

struct AppState {
  // The job manager is built from the very settings holder the commands use, so a record saved by
  // save_settings is what the next run copies; it reads the concurrency limit once, here.
  // The preview thread starts here too; `preview_config` replaces its engine or settings (tests).
  explicit AppState(AppSettings settings, PreviewConfig preview_config = {})
      : settings(std::make_shared<SettingsStore>(std::move(settings))),
        job_manager(std::make_shared<JobManager>(this->settings->shared())),
        preview_thread(preview_config_for(std::move(preview_config), this->settings)),
        preview(preview_thread.service()) {}

  // The program's instance lock, claimed by start-up (and by the developer hosts that run
  // conversions) and held until everything below has gone: while it is held, no other instance's
  // start-up clean-up removes this one's temporary files. Declared first, so released last.
  platform::InstanceLock instance;

  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<JobManager> job_manager;
  // Stopped and joined when the state goes: its sound file removed, its engine dropped.
  PreviewThread preview_thread;
  // The handle the preview commands clone; it fails as "unavailable" once the thread has stopped.
  PreviewService preview;
  // The batch list behind its own lock, never held together with a job-manager lock.
  Guarded<BatchManager> batch;
  // Closed when the window has gone: the URL import and the update transfers stop, and no
  // installer starts.
  CloseSignal closing;

  // Programs started without waiting for them (the folder opener) are reaped here.
  platform::ChildReaper launched;
};

}  // namespace kestrel::commands
