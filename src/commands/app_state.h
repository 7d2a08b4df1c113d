#pragma once
// The application state that every command receives: built once at start-up and never replaced.
// It has no lock of its own; each member protects itself.

#include "base/guarded.h"
#include "model/app_settings.h"
#include "platform/child_reaper.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrel::commands {

// The settings in force, shared (by reference count) between the commands and the job manager.
//
// Two locks, always taken in this order: `file_mutex_`, held across one whole write of the
// settings file together with the matching change of the value in force, so that two writers
// leave the file and the memory in the same final state; then the value lock inside `value_`,
// held only to copy or replace the record, never across file or process work.
class SharedSettings {
 public:
  explicit SharedSettings(AppSettings initial) : value_(std::in_place, std::move(initial)) {}

  // A copy of the whole record.
  AppSettings get();
  // A copy when nobody holds the value lock at this moment, else none (never waits).
  std::optional<AppSettings> try_get();
  // Writes `next` to the settings file; only when that succeeded does it become the value in force.
  Status save(AppSettings next);
  // Changes the value in force and writes the changed record to the settings file. The change
  // stays in force when the write fails; the write's failure is returned.
  Status update(const std::function<void(AppSettings&)>& change);

 private:
  std::mutex file_mutex_;
  Guarded<AppSettings> value_;
};

struct AppState {
  explicit AppState(AppSettings settings) : settings(std::make_shared<SharedSettings>(std::move(settings))) {}

  std::shared_ptr<SharedSettings> settings;
  // The job manager, the preview service's request sender and the batch list join the state here
  // as they are built; each will protect itself as the settings do.

  // Programs started without waiting for them (the folder opener) are reaped here.
  platform::ChildReaper launched;
};

}  // namespace kestrel::commands
