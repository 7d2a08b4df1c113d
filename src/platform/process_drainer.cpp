// The drain thread of a child's captured output pipes: one poll over the pipes and a stop
// eventfd, reading whatever is ready into capped buffers.

#include "platform/process_drainer.h"

#include "base/exception_boundary.h"
#include "base/os_error.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kestrel::platform {

namespace {

// A captured stream keeps at most this much; beyond it the oldest bytes are dropped (the end of
// a program's error output is what explains its failure).
constexpr std::size_t kMaxCapture = 16u << 20;

void append_capped(std::string& buffer, const char* data, std::size_t n) {
  buffer.append(data, n);
  if (buffer.size() > kMaxCapture + kMaxCapture / 4) buffer.erase(0, buffer.size() - kMaxCapture);
}

}  // namespace

SysResult<void> Drainer::start(UniqueFd out, UniqueFd err) {
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) return std::unexpected(last_os_error());
  streams_[0].fd = std::move(out);
  streams_[1].fd = std::move(err);
  try {
    thread_ = std::thread([this] { failure_ = drain(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::error_code(ENOMEM, std::system_category()));
  }
  return {};
}

void Drainer::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool Drainer::drain_available(Stream& s) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      append_capped(*s.buffer, chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    s.fd.reset();  // end of stream, or a read error that ends it just the same
    return true;
  }
}

std::error_code Drainer::drain() {
  return at_boundary([this] { return loop(); },
                     [](const CaughtException& thrown) {
                       return std::error_code(thrown.out_of_memory() ? ENOMEM : EIO, std::system_category());
                     });
}

std::error_code Drainer::loop() {
  for (;;) {
    pollfd fds[3];
    Stream* owners[3];
    nfds_t count = 0;
    for (auto& s : streams_) {
      if (!s.fd) continue;
      fds[count] = {s.fd.get(), POLLIN, 0};
      owners[count++] = &s;
    }
    if (count == 0) return {};
    fds[count] = {stop_.get(), POLLIN, 0};
    int rc = ::poll(fds, count + 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) drain_available(*owners[i]);
    }
    if (fds[count].revents != 0) {
      for (auto& s : streams_) {
        if (s.fd) drain_available(s);
      }
      return {};
    }
  }
}

}  // namespace kestrel::platform
