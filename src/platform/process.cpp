// Starting, waiting for and killing child processes (posix_spawn, pidfd, a drain thread).

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>


extern char** environ;

namespace kestrel::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// How often a wait with a stop flag looks at it.
constexpr int kStopLookMs = 50;

// A captured stream keeps at most this much; beyond it the oldest bytes are dropped (the end of
// a program's error output is what explains its failure).
constexpr std::size_t kMaxCapture = 16u << 20;

void append_capped(std::string& buffer, const char* data, std::size_t n) {
  buffer.append(data, n);
  if (buffer.size() > kMaxCapture + kMaxCapture / 4) buffer.erase(0, buffer.size() - kMaxCapture);
}

// Reads the captured pipes of one child until each reaches its end, or, once stopped, until
// each has nothing more to give right now: a grandchild may keep a pipe open after the child
// itself has been reaped, and that must not hold up the wait.
class Drainer {
 public:
  Drainer(UniqueFd out, UniqueFd err, std::string& out_buf, std::string& err_buf)
      : stop_(::eventfd(0, EFD_CLOEXEC)) {
    streams_[0] = Stream{std::move(out), &out_buf};
    streams_[1] = Stream{std::move(err), &err_buf};
    if (!stop_) throw std::system_error(last_error(), "eventfd");
    thread_ = std::thread([this] { loop(); });
  }
  ~Drainer() { stop(); }

  // Drains what is left without waiting for further data, then ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  struct Stream {
    UniqueFd fd;
    std::string* buffer = nullptr;
  };

  // Reads until the pipe would block (false) or ends (true, and the pipe is closed).
  static bool drain_available(Stream& s) {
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

  void loop() {
    for (;;) {
      pollfd fds[3];
      Stream* owners[3];
      nfds_t count = 0;
      for (auto& s : streams_) {
        if (!s.fd) continue;
        fds[count] = {s.fd.get(), POLLIN, 0};
        owners[count++] = &s;
      }
      if (count == 0) return;
      fds[count] = {stop_.get(), POLLIN, 0};
      int rc = ::poll(fds, count + 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) drain_available(*owners[i]);
      }
      if (fds[count].revents != 0) {
        for (auto& s : streams_) {
          if (s.fd) drain_available(s);
        }
        return;
      }
    }
  }

  Stream streams_[2];
  UniqueFd stop_;
  std::thread thread_;
};

// Moves a descriptor above the standard ones, so the dup2 onto 0, 1 or 2 in the child always
// copies it (a dup2 onto itself would keep its close-on-exec flag).
SysResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_error());
  return UniqueFd(moved);
}

struct PipePair {
  UniqueFd read, write;
};

SysResult<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_stdio(std::move(r));
  if (!r2) return std::unexpected(r2.error());
  auto w2 = above_stdio(std::move(w));
  if (!w2) return std::unexpected(w2.error());
  return PipePair{std::move(*r2), std::move(*w2)};
}

// The largest pipe buffer an unprivileged process may ask for.
std::size_t max_pipe_size() {
  std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
  if (!f) return 0;
  unsigned long value = 0;
  bool read = std::fscanf(f, "%lu", &value) == 1;
  std::fclose(f);
  return read ? value : 0;
}

// Raises a pipe's buffer toward `wanted` bytes, capped at the system's maximum. Failure is left
// alone: the pipe keeps working with the buffer it has.
void raise_pipe_size(int fd, std::size_t wanted) {
  std::size_t size = std::min(wanted, max_pipe_size());
  if (size == 0) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// What a child started by clone_and_exec does between clone and exec. It runs on a borrowed
// stack in the parent's memory while the parent's thread waits (as posix_spawn's child does),
// so it makes raw system calls only: no library state, no errno, no sanitizer hooks.
struct CloneSetup {
  const char* path = nullptr;  // the program, already looked up on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // what becomes descriptor 0, 1, 2; -1: /dev/null
  std::uint64_t reset_signals = 0;  // bit n-1: signal n has a handler here, set it to the default
  pid_t parent = 0;
  volatile int error = 0;  // the failing step's error number; stays 0 once exec succeeded
};

// The kernel's own sigaction record (not the C library's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Ends the child after a failed step, keeping the step's error number for the parent. (The
// syscall wrapper sets errno in the parent's thread storage, which the child shares.)
#define KESTREL_CHILD_FAIL(setup)           \
  do {                                      \
    (setup)->error = errno ? errno : EINVAL; \
    ::syscall(SYS_exit_group, 127);         \
  } while (0)

__attribute__((no_sanitize("address", "undefined"), noinline)) int clone_child(void* arg) {
  auto* setup = static_cast<CloneSetup*>(arg);
  // A handler of ours would run on the borrowed stack; the signals stay blocked until exec.
  KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (setup->reset_signals & (std::uint64_t{1} << (sig - 1))) {
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(std::uint64_t));
    }
  }
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) KESTREL_CHILD_FAIL(setup);
  // The parent may have ended before the signal was armed.
  if (::syscall(SYS_getppid) != setup->parent) ::syscall(SYS_exit_group, 127);
  for (int fd = 0; fd < 3; ++fd) {
    long source = setup->stdio[fd];
    if (source < 0) {
      source = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (source < 0) KESTREL_CHILD_FAIL(setup);
    }
    if (source != fd) {
      if (::syscall(SYS_dup3, source, fd, 0) < 0) KESTREL_CHILD_FAIL(setup);
      if (setup->stdio[fd] < 0) ::syscall(SYS_close, source);
    }
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);
  KESTREL_CHILD_FAIL(setup);
  return 127;
}

#undef KESTREL_CHILD_FAIL

// posix_spawn cannot arm the parent-death signal, so a child that must end with the program is
// started the way posix_spawn starts one (clone sharing our memory, the parent's thread held
// until exec) with that one step added.
SysResult<pid_t> clone_and_exec(const std::string& program, char* const* argv, const int (&stdio)[3]) {
  auto path = find_program(program);
  if (!path) return std::unexpected(path.error());
  CloneSetup setup;
  setup.path = path->c_str();
  setup.argv = argv;
  setup.envp = environ;
  for (int fd = 0; fd < 3; ++fd) setup.stdio[fd] = stdio[fd];
  setup.parent = ::getpid();
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction current {};
    // Signals the C library keeps to itself cannot be read; they are reset as well.
    bool readable = ::sigaction(sig, nullptr, &current) == 0;
    bool handled = !readable || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if ((handled || sig == SIGPIPE) && sig != SIGKILL && sig != SIGSTOP) setup.reset_signals |= std::uint64_t{1} << (sig - 1);
  }
  std::vector<char> stack(64 * 1024);

  std::uint64_t all = ~std::uint64_t{0}, before = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, sizeof all);
  pid_t pid = ::clone(clone_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
  if (pid < 0) return std::unexpected(std::error_code(clone_error, std::system_category()));
  if (setup.error != 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(setup.error, std::system_category()));
  }
  return pid;
}

}  // namespace

SysResult<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  int seen = ENOENT;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    } else if (errno == EACCES) {
      seen = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::error_code(seen, std::system_category()));
}


struct Child::State {
  pid_t pid = -1;
  std::optional<ProcessHandle> handle;  // absent only where the kernel has no pidfd
  std::optional<ExitStatus> status;     // set once the process has been reaped
  PipeWriter in;
  PipeReader out, err;
  std::string captured_out, captured_err;
  std::optional<Drainer> drainer;

  SysResult<void> kill() {
    // pid is -1 until the spawn succeeded; kill(-1) would signal every process we may signal.
    if (status || pid <= 0) return {};
    if (handle) return handle->kill();
    // Without a pidfd the pid is still ours to signal: it cannot be reused before we reap it.
    if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) return {};
    return std::unexpected(last_error());
  }

  void reaped(int wait_status) {
    status = ExitStatus::from_wait_status(wait_status);
    handle.reset();
    if (drainer) drainer->stop();
  }

  SysResult<ExitStatus> reap() {
    if (status) return *status;
    if (pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    int ws = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &ws, 0);
      if (r == pid) break;
      if (r < 0 && errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    reaped(ws);
    return *status;
  }

  // Waits until the process has exited, the deadline has passed or `stop` is set; true when it
  // has exited.
  bool wait_exit_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop = nullptr) {
    for (;;) {
      if (status) return true;
      if (stop != nullptr && stop->load()) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int wait_ms = static_cast<int>(std::min<long long>(left.count(), stop != nullptr ? kStopLookMs : 60'000));
      if (handle_fd() >= 0) {
        pollfd p{handle_fd(), POLLIN, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
      } else {
        int ws = 0;
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
          reaped(ws);
          return true;
        }
        if (r < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
      }
    }
  }

  int handle_fd() const { return handle ? handle->native_handle() : -1; }

  ~State() {
    in.close();
    if (!status && pid > 0) {
      (void)kill();
      (void)reap();
    }
  }
};


Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::uint32_t Child::id() const { return static_cast<std::uint32_t>(state_->pid); }
PipeWriter Child::take_stdin() { return std::move(state_->in); }
PipeReader Child::take_stdout() { return std::move(state_->out); }
PipeReader Child::take_stderr() { return std::move(state_->err); }
PipeWriter* Child::stdin_pipe() { return state_->in.is_open() ? &state_->in : nullptr; }
SysResult<void> Child::kill() { return state_->kill(); }

SysResult<ExitStatus> Child::wait() {
  state_->in.close();
  return state_->reap();
}

SysResult<Output> Child::wait_with_output(std::optional<std::chrono::milliseconds> time_limit,
                                          const std::atomic<bool>* stop) {
  state_->in.close();
  bool timed_out = false;
  bool stopped = false;
  if ((time_limit || stop != nullptr) && !state_->status) {
    auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                               : std::chrono::steady_clock::time_point::max();
    if (!state_->wait_exit_until(deadline, stop)) {
      stopped = stop != nullptr && stop->load();
      timed_out = !stopped;
      (void)state_->kill();
    }
  }
  auto status = state_->reap();
  if (!status) return std::unexpected(status.error());
  return Output{*status, std::move(state_->captured_out), std::move(state_->captured_err), timed_out, stopped};
}

void Child::release() {
  state_->in.close();
  state_->out.close();
  state_->err.close();
  if (state_->drainer) state_->drainer->stop();
  state_->handle.reset();
  state_->pid = -1;  // the State's destructor kills and reaps only a pid it still holds
}

SysResult<std::optional<ExitStatus>> Child::try_wait() {
  if (state_->status) return state_->status;
  int ws = 0;
  for (;;) {
    pid_t r = ::waitpid(state_->pid, &ws, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == state_->pid) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  state_->reaped(ws);
  return state_->status;
}

SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!state_->wait_exit_until(std::chrono::steady_clock::now() + limit)) return try_wait();
  auto status = state_->reap();
  if (!status) return std::unexpected(status.error());
  return std::optional<ExitStatus>(*status);
}

SysResult<Child> spawn(const Command& command) {
  ignore_sigpipe();
  SpawnActions sa;
  // The child starts with SIGPIPE at its default (an ignored signal would survive exec) and
  // nothing blocked.
  sigset_t set;
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&sa.attr, &set);
  sigaddset(&set, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &set);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto state = std::make_unique<Child::State>();
  UniqueFd child_ends[3];  // closed in the parent once the child has them
  UniqueFd capture[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::Null) {
      posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      continue;
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    UniqueFd ours = fd == 0 ? std::move(pipe->write) : std::move(pipe->read);
    child_ends[fd] = fd == 0 ? std::move(pipe->read) : std::move(pipe->write);
    posix_spawn_file_actions_adddup2(&sa.actions, child_ends[fd].get(), fd);
    if (fd == 0) {
      if (command.stdin_pipe_size > 0) raise_pipe_size(ours.get(), command.stdin_pipe_size);
      state->in = PipeWriter(std::move(ours));
    } else if (modes[fd] == Stdio::Pipe) {
      (fd == 1 ? state->out : state->err) = PipeReader(std::move(ours));
    } else {
      // The drain thread must not block on one pipe while the other fills.
      int flags = ::fcntl(ours.get(), F_GETFL);
      if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_error());
      capture[fd] = std::move(ours);
    }
  }

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (command.end_with_parent) {
    const int stdio[3] = {modes[0] == Stdio::Null ? -1 : child_ends[0].get(),
                          modes[1] == Stdio::Null ? -1 : child_ends[1].get(),
                          modes[2] == Stdio::Null ? -1 : child_ends[2].get()};
    auto started = clone_and_exec(command.program, argv.data(), stdio);
    if (!started) return std::unexpected(started.error());
    pid = *started;
  } else {
    bool search = command.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv.data(), environ)
                    : posix_spawn(&pid, command.program.c_str(), &sa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  }
  state->pid = pid;
  for (auto& end : child_ends) end.reset();

  // The child is not reaped yet, so its pid cannot have been reused.
  if (auto handle = ProcessHandle::open(static_cast<std::uint32_t>(pid))) state->handle = std::move(*handle);

  if (capture[1] || capture[2]) {
    try {
      state->drainer.emplace(std::move(capture[1]), std::move(capture[2]), state->captured_out, state->captured_err);
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());  // the State's destructor kills and reaps the child
    }
  }
  return Child(std::move(state));
}

SysResult<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit,
                      const std::atomic<bool>* stop) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait_with_output(time_limit, stop);
}

}  // namespace kestrel::platform
