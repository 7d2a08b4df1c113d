#pragma once
// ChildReaper: takes over children that the program starts without waiting for them (a file
// manager launcher, for instance) and reaps each one as soon as it has ended, so none is left as
// a zombie. Children still running when the reaper goes away are killed and reaped; a launcher
// that has already handed its work to another program loses nothing by that.

#include "platform/process.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::platform {

class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Hands the child over; the reaping thread starts with the first child.
  void adopt(Child child);
  // How many adopted children have not been reaped yet.
  std::size_t pending() const;

 private:
  void run(std::stop_token stop);

  mutable std::mutex mutex_;  // guards children_ and thread_; never held while a child is waited for
  std::condition_variable_any wake_;
  std::vector<Child> children_;
  std::jthread thread_;  // last member: joined before the children go
};

}  // namespace kestrel::platform
