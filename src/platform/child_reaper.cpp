/*
 * One background thread polls the pidfds of the adopted children together with an eventfd, and
 * drops an entry once its child needs no more waiting. Adoption and destruction first change the
 * shared state and then write to the eventfd, so the loop starts a new round that sees the change.
 */
#include "platform/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrel::platform {

ChildReaper::ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { loop(); });
}

ChildReaper::~ChildReaper() {
  stop_ = true;
  wake();
  thread_.join();
  for (auto& entry : *entries_.lock()) entry.child.release();
}

void ChildReaper::adopt(Child child) {
  auto handle = ProcessHandle::open(child.id());
  entries_.lock()->push_back(Entry{std::move(child), handle ? std::optional(std::move(*handle)) : std::nullopt});
  wake();
}

std::size_t ChildReaper::pending() { return entries_.lock()->size(); }

void ChildReaper::wake() {
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ChildReaper::loop() {
  while (!stop_) {
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
    bool without_handle = false;
    {
      auto entries = entries_.lock();
      for (const auto& e : *entries) {
        if (e.handle) fds.push_back({e.handle->native_handle(), POLLIN, 0});
        without_handle = without_handle || !e.handle;
      }
    }
    // A child without a pidfd is looked at once a second instead.
    if (::poll(fds.data(), fds.size(), without_handle ? 1000 : -1) < 0 && errno != EINTR) return;
    std::uint64_t count = 0;
    // The first read sets the counter to zero and the next one fails on the non-blocking
    // descriptor; left unread, it would keep poll returning at once.
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    auto entries = entries_.lock();
    // An entry also goes when try_wait fails; only a child still running stays.
    std::erase_if(*entries, [](Entry& e) {
      auto ended = e.child.try_wait();
      return !ended || ended->has_value();
    });
  }
}

}  // namespace kestrel::platform
