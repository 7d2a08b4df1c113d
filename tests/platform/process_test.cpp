/*
 * Starts real short-lived programs such as sh, cat and sleep and checks what the process layer
 * reports about them: start errors, exit and signal texts, streams, time limits and reaping. The
 * tests go through run, which starts a command and gives back its output and status in one call,
 * or through spawn, which hands over a child that the test then feeds, waits for or kills. Where
 * the kernel's own view matters, they go around that layer with waitpid, kill, /proc or a plain
 * fork. They depend on Linux and on the usual shell tools being on the path.
 */
#include "platform/process.h"

#include "base/unique_fd.h"
#include "model/app_error.h"
#include "support/eventually.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace kestrel::platform {
namespace {

// Standard input is Null here; a script that reads needs stdin_mode set on the returned command
// before it is spawned.
Command sh(std::string script, Stdio out = Stdio::Capture, Stdio err = Stdio::Capture) {
  return Command{"sh", {"-c", std::move(script)}, Stdio::Null, out, err};
}

// True when `pid` is no longer a child of ours waiting to be reaped.
bool reaped(std::uint32_t pid) {
  // With WNOHANG, waitpid gives 0 for a child still running, its pid for a zombie, and -1 with
  // ECHILD once somebody has collected it. Asking about a zombie collects it, so a first answer of
  // false can be followed by true.
  int status = 0;
  return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == ECHILD;
}

// The failure has to come back from spawn itself, not as an exit status of a started child. "/tmp"
// exists but is a directory, so executing it gives EACCES (13), while the two missing programs
// give ENOENT (2).
TEST(Process, StartFailuresCarryTheSystemText) {
  struct Row {
    std::string program;
    std::string text;
  } rows[] = {
      {"/nonexistent/folder/ffmpeg", "No such file or directory (os error 2)"},
      {"kestrel-no-such-program-on-path", "No such file or directory (os error 2)"},
      {"/tmp", "Permission denied (os error 13)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    auto child = spawn(Command{row.program, {"-version"}});
    ASSERT_FALSE(child);
    EXPECT_EQ(os_error_text(child.error()), row.text);
  }
}

// A child tied to the program starts through a path of its own; it starts, fails to start and
// gets its streams as any other child does.
TEST(Process, ChildrenTiedToTheProgramStartLikeAnyOther) {
  Command missing{"/nonexistent/folder/ffmpeg", {"-version"}};
  missing.end_with_parent = true;
  auto failed = spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(os_error_text(failed.error()), "No such file or directory (os error 2)");

  Command on_path{"kestrel-no-such-program-on-path", {}};
  on_path.end_with_parent = true;
  ASSERT_FALSE(spawn(on_path));

  // The last command makes the shell signal itself. Were SIGPIPE still ignored in the child, the
  // shell would survive it and end with an ordinary exit status.
  Command echo = sh("read line; echo \"$line\" out; echo err >&2; kill -PIPE $$");
  echo.stdin_mode = Stdio::Pipe;
  echo.end_with_parent = true;
  auto child = spawn(echo);
  ASSERT_TRUE(child) << os_error_text(child.error());
  // The newline completes the shell's read, so the script can go on without waiting for end of
  // input.
  ASSERT_TRUE(child->stdin_pipe()->write_all(std::string_view("in\n")));
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "in out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  EXPECT_EQ(out->status.display(), "signal: 13 (SIGPIPE)");  // SIGPIPE at its default again
}

// ChildrenOutliveAKilledProgram: a killed program takes its tied children with it.
TEST(Process, AChildTiedToTheProgramEndsWhenTheProgramIsKilled) {
  // The forked process plays the program, and this pipe carries the pid of its sleeper back, since
  // the test is not the sleeper's parent and cannot learn it otherwise.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    Command sleeper{"sleep", {"60"}};
    sleeper.end_with_parent = true;
    auto child = spawn(sleeper);
    // A pid of 0 reports a failed start, so the reader below gets an answer instead of blocking.
    std::uint32_t pid = child ? child->id() : 0;
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::uint32_t pid = 0;
  // Blocks until the sleeper has been spawned, so the kill below cannot come too early.
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);

  // Gone, or a zombie waiting for whoever adopted it.
  auto ended = [pid] {
    // The state letter follows the command name in parentheses, as in "4711 (sleep) Z 1". The name
    // may itself contain a parenthesis, hence the search from the end; two places on is the "Z".
    // Empty text means the process has no entry any more.
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close_paren = text.rfind(')');
    return text.empty() || (close_paren != std::string::npos && text.substr(close_paren + 2, 1) == "Z");
  };
  const bool gone = test::eventually(ended);
  EXPECT_TRUE(gone);
  // A failed test should not leave the sleeper running for the rest of its minute.
  if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(Process, ExitStatusTexts) {
  struct Row {
    std::string script;
    std::string display;
    bool success;
  } rows[] = {
      {"exit 0", "exit status: 0", true},
      {"exit 1", "exit status: 1", false},
      {"exit 255", "exit status: 255", false},
      {"kill -9 $$", "signal: 9 (SIGKILL)", false},
      {"kill -15 $$", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto out = run(sh(row.script));
    ASSERT_TRUE(out) << os_error_text(out.error());
    EXPECT_EQ(out->status.display(), row.display);
    EXPECT_EQ(out->status.success(), row.success);
  }
}

TEST(Process, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  // printf repeats its format for each further argument, so every one comes back followed by "|"
  // and a newline, and the empty one as a lone "|". The last holds a byte that is not valid UTF-8.
  std::vector<std::string> args = {"%s|\n", "two words", "'quoted'", "$HOME", "a;b && c", "", "-leading", "ü\xff"};
  auto out = run(Command{"printf", args, Stdio::Null, Stdio::Capture, Stdio::Null});
  ASSERT_TRUE(out);
  std::string expected;
  for (std::size_t i = 1; i < args.size(); ++i) expected += args[i] + "|\n";
  EXPECT_EQ(out->stdout_bytes, expected);
}

TEST(Process, ChildStartsWithSigpipeAtItsDefault) {
  // We ignore SIGPIPE ourselves; a child writing into a closed pipe must still die of it.
  auto out = run(sh("(yes; echo $? >&2) | true"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stderr_bytes, "141\n");  // 128 + SIGPIPE
}

TEST(Process, CapturedStreamsAreDrainedWhileTheChildRuns) {
  // Far more than a pipe holds on both streams: a wait-first implementation deadlocks here.
  auto out = run(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(out->stderr_bytes.size(), 2000000u);
  EXPECT_EQ(out->status.code(), 3);
}

TEST(Process, PipedStreamsAreTheCallers) {
  auto child = spawn(Command{"sh", {"-c", "cat; echo done >&2"}, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ASSERT_TRUE(child->stdin_pipe());
  ASSERT_TRUE(child->stdin_pipe()->write_all(std::string_view("hello")));
  // cat ends only at end of input; with this pipe open, read_to_end below would wait forever.
  child->stdin_pipe()->close();
  // Reading one stream to its end before the other works because the child writes just five bytes
  // to standard error, which fit in the pipe.
  EXPECT_EQ(out.read_to_end().value_or("?"), "hello");
  EXPECT_EQ(err.read_to_end().value_or("?"), "done\n");
  EXPECT_TRUE(child->wait().value().success());
}

TEST(Process, TwoChildrenFedAtOnceBothFinish) {
  // Each child gets its own input; neither inherits the other's pipe, so closing one input ends
  // that child while the other is still running.
  std::string chunk(256 * 1024, 'x');
  auto a = spawn(Command{"cat", {}, Stdio::Pipe, Stdio::Capture, Stdio::Null});
  auto b = spawn(Command{"cat", {}, Stdio::Pipe, Stdio::Capture, Stdio::Null});
  ASSERT_TRUE(a && b);
  // Each child gets 8 * 256 KiB = 2 MiB, more than its pipes hold. cat stops reading when its
  // output is full, so these writes finish only if that output is drained meanwhile.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(a->stdin_pipe()->write_all(chunk));
    ASSERT_TRUE(b->stdin_pipe()->write_all(chunk));
  }
  // Returns only if a sees end of input, which takes every write end of its pipe being closed,
  // including a copy that b might have inherited.
  auto out_a = a->wait_with_output();
  ASSERT_TRUE(out_a);
  EXPECT_EQ(out_a->stdout_bytes.size(), 8 * chunk.size());
  EXPECT_FALSE(b->try_wait().value().has_value()) << "b must still be waiting for its input";
  ASSERT_TRUE(b->stdin_pipe()->write_all(std::string_view("tail")));
  auto out_b = b->wait_with_output();
  ASSERT_TRUE(out_b);
  EXPECT_EQ(out_b->stdout_bytes.size(), 8 * chunk.size() + 4);
  EXPECT_TRUE(out_a->status.success() && out_b->status.success());
}

// Waiting a while for a child answers its status once it has ended, and leaves a child that still
// runs alone: not killed, not reaped.
TEST(Process, WaitForGivesTheStatusOfAnEndedChildAndLeavesARunningOneAlone) {
  auto quick = spawn(Command{"sh", {"-c", "exit 4"}});
  ASSERT_TRUE(quick);
  auto ended = quick->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  // The outer result carries a system error, the inner optional says whether the child ended
  // within the time.
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->code(), 4);

  auto slow = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(slow);
  auto running = slow->wait_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(reaped(slow->id()));
  ASSERT_TRUE(slow->kill());
  EXPECT_EQ(slow->wait_for(std::chrono::seconds(30)).value().value().display(), "signal: 9 (SIGKILL)");
}

TEST(Process, WriteToADeadChildFailsWithoutEndingUs) {
  auto child = spawn(Command{"sleep", {"30"}, Stdio::Pipe});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill());
  // The kill takes effect asynchronously. Until the child is gone its end of the pipe is open, and
  // the write could partly succeed.
  while (!child->try_wait().value()) {
  }
  auto written = child->stdin_pipe()->write_all(std::string(100000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::error_code(EPIPE, std::system_category()));
}

TEST(Process, NoZombieAfterKillWaitOrDestruction) {
  std::uint32_t killed = 0, dropped = 0;
  {
    auto child = spawn(Command{"sleep", {"30"}});
    ASSERT_TRUE(child);
    killed = child->id();
    ASSERT_TRUE(child->kill());
    EXPECT_EQ(child->wait().value().display(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(child->kill()) << "killing a reaped child is a no-op";
    EXPECT_TRUE(reaped(killed));
  }
  {
    auto child = spawn(Command{"sleep", {"30"}, Stdio::Pipe, Stdio::Capture, Stdio::Capture});
    ASSERT_TRUE(child);
    dropped = child->id();
    // The child still runs, so this check collects nothing and leaves the reaping to the
    // destructor at the end of the block.
    EXPECT_FALSE(reaped(dropped));
  }
  EXPECT_TRUE(reaped(dropped));
}

TEST(Process, TimeLimitKillsTheChild) {
  struct Row {
    Command command;
  } rows[] = {
      {Command{"sleep", {"30"}}},
      // The shell's own child keeps the captured pipes open after the shell is killed.
      {sh("sleep 30; echo never")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command.program);
    auto out = run(row.command, std::chrono::milliseconds(100));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->status.signal(), SIGKILL);
    // The shell dies while waiting for sleep, so it does not get to the echo.
    EXPECT_EQ(out->stdout_bytes, "");
  }
  auto quick = run(sh("echo fine"), std::chrono::seconds(60));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->stdout_bytes, "fine\n");
}

TEST(Process, HandleKillsThroughThePidfd) {
  auto child = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(child);
  auto handle = ProcessHandle::open(child->id());
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->kill());
  EXPECT_EQ(child->wait().value().signal(), SIGKILL);
  // The process is gone and reaped; the handle still names it and hits nothing else.
  EXPECT_TRUE(handle->kill());
}

TEST(Process, ReleasedChildOutlivesItsChild) {
  auto child = spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(child);
  auto pid = child->id();
  // Opened before the release, so the test keeps a way to end the process afterwards.
  auto handle = ProcessHandle::open(pid);
  ASSERT_TRUE(handle);
  child->release();
  child = std::unexpected(std::error_code());  // the Child goes away
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "a released process was killed";
  ASSERT_TRUE(handle->kill());
  int status = 0;
  // Getting the pid back, not ECHILD, shows that the released child was left for its parent to
  // reap.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
}

// The buffer size of a child's standard input pipe, seen through the child's own descriptor 0.
int stdin_pipe_size(std::uint32_t pid) {
  // Opening this /proc entry reopens the same pipe. O_NONBLOCK makes the open fail at once if the
  // pipe has no reader, where it would otherwise wait.
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  return fd ? ::fcntl(fd.get(), F_GETPIPE_SZ) : -1;
}

TEST(Process, StdinPipeIsRaisedOnlyWhenAskedAndNeverBeyondTheSystemMaximum) {
  std::ifstream limit_file("/proc/sys/fs/pipe-max-size");
  long max = 0;
  ASSERT_TRUE(limit_file >> max);
  struct Row {
    const char* name;
    std::size_t asked;
    long want;
  };
  // With 4096-byte pages, 100000 bytes need 25 pages, rounded up to 32, which is 131072. The last
  // row asks for four times the maximum read above, since that limit can differ between systems.
  const Row rows[] = {
      {"not asked: the default", 0, 65536},
      {"rounded up to a power of two pages", 100000, 131072},
      {"capped at the maximum", static_cast<std::size_t>(max) * 4, max},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Command command{"sleep", {"30"}, Stdio::Pipe, Stdio::Null, Stdio::Null};
    command.stdin_pipe_size = r.asked;
    auto child = spawn(command);
    ASSERT_TRUE(child);
    EXPECT_EQ(stdin_pipe_size(child->id()), r.want);
  }
}

TEST(Process, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // Tied to the name of the test binary, so renaming that target means changing this text.
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace kestrel::platform
