#include "app_update/installer_launch.h"

#include "base/guarded.h"
#include "base/os_error.h"
#include "platform/process.h"
#include "base/unique_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

namespace kestrel::app_update {

namespace {

// Reaps started installers as they end. One thread waits on every installer's pidfd and on a
// wake-up event (new installer, or the end of the program).
class InstallerWatcher {
 public:
  InstallerWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~InstallerWatcher() {
    stop_ = true;
    wake();
    thread_.join();
    // The program is ending: installers still at work go on and the system reaps them.
    for (auto& entry : *entries_.lock()) entry.child.release();
  }
  InstallerWatcher(const InstallerWatcher&) = delete;
  InstallerWatcher& operator=(const InstallerWatcher&) = delete;

  void adopt(platform::Child child) {
    auto handle = platform::ProcessHandle::open(child.id());
    entries_.lock()->push_back(Entry{std::move(child), handle ? std::optional(std::move(*handle)) : std::nullopt});
    wake();
  }

 private:
  struct Entry {
    platform::Child child;
    std::optional<platform::ProcessHandle> handle;  // absent where the kernel has no pidfd
  };

  void wake() {
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void loop() {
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
      // An installer without a pidfd is looked at once a second instead.
      if (::poll(fds.data(), fds.size(), without_handle ? 1000 : -1) < 0 && errno != EINTR) return;
      std::uint64_t count = 0;
      while (::read(wake_.get(), &count, sizeof count) > 0) {
      }
      auto entries = entries_.lock();
      std::erase_if(*entries, [](Entry& e) {
        auto ended = e.child.try_wait();
        return !ended || ended->has_value();
      });
    }
  }

  UniqueFd wake_;
  std::atomic<bool> stop_ = false;
  Guarded<std::vector<Entry>> entries_;  // the only lock here
  std::thread thread_;                   // last: started once everything it uses exists
};

InstallerWatcher& watcher() {
  static InstallerWatcher instance;
  return instance;
}

}  // namespace

std::vector<std::string> installer_switches() {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS"};
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& installer) {
  // An absolute path, so that the name is never looked up on PATH.
  std::error_code ec;
  auto program = std::filesystem::absolute(installer, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  platform::Command command{program.string(), installer_switches()};
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(os_error_text(child.error()));
  watcher().adopt(std::move(*child));
  return {};
}

}  // namespace kestrel::app_update
