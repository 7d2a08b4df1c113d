#pragma once
// ChildReaper: takes over children that the program starts without waiting for them (the folder
// opener, a downloaded installer) and reaps each one as soon as it has ended, so none is left as
// a zombie. One thread waits on every child's pidfd and on a wake-up event. Children still
// running when the reaper goes away (the program is ending) are let go on; the system then
// adopts and reaps them.

#include "base/guarded.h"
#include "base/unique_fd.h"
#include "platform/process.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kestrel::platform {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void adopt(Child child);
  // How many adopted children have not been reaped yet.
  std::size_t pending();

 private:
  struct Entry {
    Child child;
    std::optional<ProcessHandle> handle;  // absent where the kernel has no pidfd
  };

  void wake();
  void loop();

  UniqueFd wake_;
  std::atomic<bool> stop_ = false;
  Guarded<std::vector<Entry>> entries_;  // the only lock here; never held while polling
  std::thread thread_;                   // last: started once everything it uses exists
};

}  // namespace kestrel::platform
