// Starting, waiting for and killing child processes (posix_spawn, pidfd, a drain thread).

#include "platform/process.h"

#include "base/os_error.h"
#include "platform/process_drainer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kestrel::platform {

namespace {

// How often a wait with a stop flag looks at it.
constexpr int kStopLookMs = 50;

// Moves a descriptor above the standard ones, so the dup2 onto 0, 1 or 2 in the child always
// copies it (a dup2 onto itself would keep its close-on-exec flag).
SysResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_os_error());
  return UniqueFd(moved);
}

struct PipePair {
  UniqueFd read, write;
};

SysResult<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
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

// The error of a posix_spawn set-up call, with a text that names the call ("posix_spawnattr_setflags
// failed: Invalid argument"). It stands for the same error conditions as the system error of
// its number, so callers that test for a condition see no difference.
class SpawnCallCategory final : public std::error_category {
 public:
  explicit constexpr SpawnCallCategory(const char* call) : call_(call) {}
  const char* name() const noexcept override { return call_; }
  std::string message(int value) const override {
    return std::string(call_) + " failed: " + std::system_category().message(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::system_category().default_error_condition(value);
  }

 private:
  const char* call_;
};

const SpawnCallCategory kFileActionsInit("posix_spawn_file_actions_init");
const SpawnCallCategory kFileActionsAddOpen("posix_spawn_file_actions_addopen");
const SpawnCallCategory kFileActionsAddDup2("posix_spawn_file_actions_adddup2");
const SpawnCallCategory kAttrInit("posix_spawnattr_init");
const SpawnCallCategory kAttrSetSigmask("posix_spawnattr_setsigmask");
const SpawnCallCategory kAttrSetSigdefault("posix_spawnattr_setsigdefault");
const SpawnCallCategory kAttrSetFlags("posix_spawnattr_setflags");

// The set-up calls return their error number (0 on success) instead of setting errno.
SysResult<void> check_spawn_call(int rc, const SpawnCallCategory& call) {
  if (rc == 0) return {};
  return std::unexpected(std::error_code(rc, call));
}

// The file actions and attributes of one posix_spawn. Each is destroyed only when its init
// succeeded; destroying an initialised one cannot fail.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (actions_ready_) (void)posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) (void)posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  SysResult<void> init() {
    if (auto r = check_spawn_call(posix_spawn_file_actions_init(&actions_), kFileActionsInit); !r) return r;
    actions_ready_ = true;
    if (auto r = check_spawn_call(posix_spawnattr_init(&attr_), kAttrInit); !r) return r;
    attr_ready_ = true;
    return {};
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

// The child starts with SIGPIPE at its default (an ignored signal would survive exec) and
// nothing blocked.
SysResult<void> reset_child_signals(posix_spawnattr_t* attr) {
  sigset_t set;
  sigemptyset(&set);
  if (auto r = check_spawn_call(posix_spawnattr_setsigmask(attr, &set), kAttrSetSigmask); !r) return r;
  sigaddset(&set, SIGPIPE);
  if (auto r = check_spawn_call(posix_spawnattr_setsigdefault(attr, &set), kAttrSetSigdefault); !r) return r;
  int rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return check_spawn_call(rc, kAttrSetFlags);
}

// What a child started by clone_and_exec does between clone and exec. It runs on a borrowed
// stack in the parent's memory while the parent's thread waits (as posix_spawn's child does),
// so it makes raw system calls only: no library state, no errno, no sanitizer hooks.
struct CloneSetup {
  const char* path = nullptr;  // the program, already looked up on PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};      // what becomes descriptor 0, 1, 2; -1: /dev/null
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
#define KESTREL_CHILD_FAIL(setup)            \
  do {                                       \
    (setup)->error = errno ? errno : EINVAL; \
    ::syscall(SYS_exit_group, 127);          \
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
    if ((handled || sig == SIGPIPE) && sig != SIGKILL && sig != SIGSTOP)
      setup.reset_signals |= std::uint64_t{1} << (sig - 1);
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
    return std::unexpected(last_os_error());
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
      return std::unexpected(last_os_error());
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
    auto deadline =
        time_limit ? std::chrono::steady_clock::now() + *time_limit : std::chrono::steady_clock::time_point::max();
    if (!state_->wait_exit_until(deadline, stop)) {
      stopped = stop != nullptr && stop->load();
      timed_out = !stopped;
      (void)state_->kill();
    }
  }
  auto status = state_->reap();
  if (!status) return std::unexpected(status.error());
  // The captures would be cut short without saying so; the failure says why they are missing.
  if (state_->drainer) {
    if (auto failed = state_->drainer->failure()) return std::unexpected(failed);
  }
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
    if (errno != EINTR) return std::unexpected(last_os_error());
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

namespace {

// The standard streams of a child being started. The child's ends are closed in the parent once
// the child has them; the captured ends go to the drain thread.
struct ChildStdio {
  Stdio modes[3];
  UniqueFd child_ends[3];
  UniqueFd capture[3];

  explicit ChildStdio(const Command& command) : modes{command.stdin_mode, command.stdout_mode, command.stderr_mode} {}

  // What becomes descriptor 0, 1 and 2 for clone_and_exec; -1: /dev/null.
  void child_fds(int (&out)[3]) const {
    for (int fd = 0; fd < 3; ++fd) out[fd] = modes[fd] == Stdio::Null ? -1 : child_ends[fd].get();
  }
};

// Connects each standard stream as its mode says: /dev/null, or a pipe whose other end goes to
// the caller (through `state`) or to the drain thread.
SysResult<void> connect_stdio(const Command& command, SpawnSetup& setup, ChildStdio& stdio, Child::State& state) {
  for (int fd = 0; fd < 3; ++fd) {
    if (stdio.modes[fd] == Stdio::Null) {
      int rc = posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (auto r = check_spawn_call(rc, kFileActionsAddOpen); !r) return r;
      continue;
    }
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    UniqueFd ours = fd == 0 ? std::move(pipe->write) : std::move(pipe->read);
    stdio.child_ends[fd] = fd == 0 ? std::move(pipe->read) : std::move(pipe->write);
    int rc = posix_spawn_file_actions_adddup2(setup.actions(), stdio.child_ends[fd].get(), fd);
    if (auto r = check_spawn_call(rc, kFileActionsAddDup2); !r) return r;
    if (fd == 0) {
      if (command.stdin_pipe_size > 0) raise_pipe_size(ours.get(), command.stdin_pipe_size);
      state.in = PipeWriter(std::move(ours));
    } else if (stdio.modes[fd] == Stdio::Pipe) {
      (fd == 1 ? state.out : state.err) = PipeReader(std::move(ours));
    } else {
      // The drain thread must not block on one pipe while the other fills.
      int flags = ::fcntl(ours.get(), F_GETFL);
      if (flags < 0 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_os_error());
      stdio.capture[fd] = std::move(ours);
    }
  }
  return {};
}

// Starts the process: through clone_and_exec when it must end with us, else through posix_spawn
// (posix_spawnp for a program looked up on PATH).
SysResult<pid_t> start_process(const Command& command, SpawnSetup& setup, const ChildStdio& stdio) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  if (command.end_with_parent) {
    int fds[3];
    stdio.child_fds(fds);
    return clone_and_exec(command.program, argv.data(), fds);
  }
  pid_t pid = -1;
  bool search = command.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
                  : posix_spawn(&pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

}  // namespace

SysResult<Child> spawn(const Command& command) {
  ignore_sigpipe();
  SpawnSetup setup;
  if (auto r = setup.init(); !r) return std::unexpected(r.error());
  if (auto r = reset_child_signals(setup.attr()); !r) return std::unexpected(r.error());

  auto state = std::make_unique<Child::State>();
  ChildStdio stdio(command);
  if (auto r = connect_stdio(command, setup, stdio, *state); !r) return std::unexpected(r.error());

  auto pid = start_process(command, setup, stdio);
  if (!pid) return std::unexpected(pid.error());
  state->pid = *pid;
  for (auto& end : stdio.child_ends) end.reset();

  // The child is not reaped yet, so its pid cannot have been reused.
  if (auto handle = ProcessHandle::open(static_cast<std::uint32_t>(*pid))) state->handle = std::move(*handle);

  if (stdio.capture[1] || stdio.capture[2]) {
    auto& drainer = state->drainer.emplace(state->captured_out, state->captured_err);
    // On failure the State's destructor kills and reaps the child.
    if (auto r = drainer.start(std::move(stdio.capture[1]), std::move(stdio.capture[2])); !r)
      return std::unexpected(r.error());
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
