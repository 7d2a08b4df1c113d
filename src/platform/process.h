#pragma once
// Child processes: the one layer through which the program starts every outside program.
//
// Arguments are a list handed to the program as they are (never through a shell). Each standard
// stream is discarded, piped (the caller reads or writes it) or captured (this layer drains it on
// a thread of its own while the child runs, so the child never stalls on a full pipe). Every
// descriptor is close-on-exec, so children started at the same time never inherit each other's
// pipes, and SIGPIPE is ignored process-wide, so writing to a dead child fails with EPIPE instead
// of ending our process. A `Child` that goes away kills its process and reaps it.
//
// Failures are std::error_code values of the system category; kestrel::os_error_text turns them
// into "No such file or directory (os error 2)".

#include "base/sys_result.h"
#include "base/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrel::platform {

enum class Stdio {
  Null,     // connected to /dev/null
  Pipe,     // a pipe whose other end the caller takes from the Child
  Capture,  // a pipe drained by this layer; the bytes come back from Child::wait_with_output
};

struct Command {
  // A program name without '/' is looked up on PATH; anything with a '/' is used as it stands.
  std::string program;
  // The arguments after the program name, one element per argument.
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // With stdin piped: the pipe's buffer is raised to this many bytes (capped at the system's
  // maximum; a failure leaves the default). A writer of large records (one raw video frame per
  // write) then crosses into the child in a few large reads instead of many 64 KiB ones.
  std::size_t stdin_pipe_size = 0;
  // The child is killed (SIGKILL) when this program ends, even when it is killed itself, so a
  // worker such as FFmpeg never finishes an output nobody waits for. The signal follows the
  // thread that started the child: set it only for a child that thread outlives or waits for.
  bool end_with_parent = false;
};

// How a child ended: "exit status: 1", "signal: 9 (SIGKILL)".
class ExitStatus {
 public:
  // From a waitpid status word.
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

  bool success() const { return code() == 0; }
  // The exit code of a normal exit; absent when a signal ended the child.
  std::optional<int> code() const;
  // The signal that ended the child; absent after a normal exit.
  std::optional<int> signal() const;
  std::string display() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  explicit ExitStatus(int status) : status_(status) {}
  int status_;
};

// The writing end of a pipe to a child's standard input.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return fd_.valid(); }
  // Writes every byte, repeating partial and interrupted writes. EPIPE once the reader is gone.
  SysResult<void> write_all(std::span<const std::byte> bytes);
  SysResult<void> write_all(std::string_view text) { return write_all(std::as_bytes(std::span(text))); }
  // Bytes written that the reader has not taken yet (they stay counted after the reader is gone).
  SysResult<std::size_t> unread_bytes() const;
  // Closes the pipe, which ends the child's input. Safe to call twice.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The reading end of a pipe from a child's standard output or error.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}

  bool is_open() const { return fd_.valid(); }
  // Reads what is there (blocking until something is), retrying interrupted reads; 0 at the end.
  // With `stop`, the wait for data looks at the flag every 50 ms and fails with
  // operation_canceled once it is set, so a reader of a stalled child is never stuck.
  SysResult<std::size_t> read(std::span<std::byte> buffer, const std::atomic<bool>* stop = nullptr);
  // Reads until the end of the stream.
  SysResult<std::string> read_to_end();
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;  // empty unless stdout was captured
  std::string stderr_bytes;  // empty unless stderr was captured
  bool timed_out = false;    // the time limit passed and the child was killed
  bool stopped = false;      // the stop flag was set and the child was killed
};

// One started child process. Movable, not copyable. Destroying it closes its standard input,
// kills the process when it has not been reaped yet, reaps it and stops the drain thread.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  std::uint32_t id() const;

  // The piped streams; each can be taken once (an empty reader or writer afterwards, or when
  // that stream was not piped).
  PipeWriter take_stdin();
  PipeReader take_stdout();
  PipeReader take_stderr();
  // The piped standard input while this Child still holds it (nullptr otherwise).
  PipeWriter* stdin_pipe();

  // Sends SIGKILL through the process's pidfd, so a reused process id is never hit. Succeeds
  // without doing anything once the process has been reaped.
  SysResult<void> kill();
  // Closes standard input (so a child reading it sees the end) and waits until the process has
  // ended, without a time limit. The status is kept; later calls return it again.
  SysResult<ExitStatus> wait();
  // Like wait, then hands back what the captured streams held. With a time limit the child is
  // killed once it has run that long and `timed_out` is set; with `stop` (looked at every 50 ms)
  // it is killed once the flag is set and `stopped` is set, so a stalled child (stopped by a
  // signal, or hanging) never holds up its waiter past a cancel. The captures are taken: a
  // second call returns the status with empty buffers. When the drain of the captured streams
  // failed (no memory for them), that failure is the error, so cut-short captures never pass
  // for whole ones.
  SysResult<Output> wait_with_output(std::optional<std::chrono::milliseconds> time_limit = {},
                                     const std::atomic<bool>* stop = nullptr);
  // The status when the process has already ended (and is then reaped), else nothing.
  SysResult<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit` for the process to end: its status (it is then reaped), or nothing when
  // it still runs. Never kills it.
  SysResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Lets a process that must outlive this program go on: the Child closes its pipes and neither
  // kills nor reaps it afterwards. Call it only when the program is ending; once it has, the
  // system adopts the process and reaps it.
  void release();

  struct State;

 private:
  friend SysResult<Child> spawn(const Command& command);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the command. Start failures (a missing program, no permission) are the spawn error.
SysResult<Child> spawn(const Command& command);
// Starts the command, drains what it captures and waits for it (killing it at the time limit, or
// once `stop` is set).
SysResult<Output> run(const Command& command, std::optional<std::chrono::milliseconds> time_limit = {},
                      const std::atomic<bool>* stop = nullptr);

// A handle on a child process that stays tied to that process even after it has been reaped and
// its id reused: signals sent through it never reach another process. Open it while the process
// is known not to be reaped (for a child of ours: before it is waited for).
class ProcessHandle {
 public:
  static SysResult<ProcessHandle> open(std::uint32_t pid);

  // SIGKILL; a process that has already ended counts as killed.
  SysResult<void> kill() const;
  // The pidfd; it polls readable once the process has ended.
  int native_handle() const { return fd_.get(); }

 private:
  explicit ProcessHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Ignores SIGPIPE in the whole process (idempotent; spawn does it before the first child).
void ignore_sigpipe();

// The running program's own file, when the system can tell it.
std::optional<std::filesystem::path> current_executable();
// The program's file: a name with '/' as it stands, else the first executable file of that
// name in a PATH folder (PATH unset: /bin and /usr/bin), as execvp looks it up; ENOENT (or
// EACCES when only a file that may not be run was found) otherwise.
SysResult<std::string> find_program(const std::string& program);

}  // namespace kestrel::platform
