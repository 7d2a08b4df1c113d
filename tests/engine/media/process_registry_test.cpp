/*
 * Checks the process-wide list of FFmpeg process ids: registering, unregistering, and the kill-all
 * that signals the listed processes and empties the list. Ordinary programs stand in for FFmpeg,
 * since the registry is handed nothing but an id. The tests share the one list, so each must leave
 * it empty for the next.
 */
#include "engine/media/process_registry.h"

#include "base/log.h"
#include "platform/process.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace kestrel {
namespace {

using platform::Command;
using platform::Stdio;

using Pids = std::vector<std::uint32_t>;

// The list keeps duplicates: an id registered twice has two entries and two log lines.
TEST(ProcessRegistry, RegisterAndUnregisterKeepOrderAndLog) {
  log::Capture logs;
  register_ffmpeg_pid(4000001);
  register_ffmpeg_pid(4000002);
  register_ffmpeg_pid(4000001);
  register_ffmpeg_pid(4000003);
  EXPECT_EQ(registered_ffmpeg_pids(), (Pids{4000001, 4000002, 4000001, 4000003}));

  // One unregister removes every entry of the id.
  unregister_ffmpeg_pid(4000001);
  EXPECT_EQ(registered_ffmpeg_pids(), (Pids{4000002, 4000003}));
  unregister_ffmpeg_pid(4000009);  // not listed: logs all the same
  unregister_ffmpeg_pid(4000002);
  unregister_ffmpeg_pid(4000003);
  EXPECT_EQ(registered_ffmpeg_pids(), Pids{});

  EXPECT_EQ(logs.count(log::Level::Info, "[ProcessRegistry] Registered FFmpeg PID: 4000001"), 2u);
  EXPECT_EQ(logs.count(log::Level::Info, "[ProcessRegistry] Unregistered FFmpeg PID: 4000009"), 1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, log::targets::kProcessRegistry);
}

// Relies on earlier tests having emptied the list; a leftover id would be logged as a kill.
TEST(ProcessRegistry, KillAllOnAnEmptyRegistryDoesNothing) {
  log::Capture logs;
  kill_all_ffmpeg();
  EXPECT_TRUE(logs.records().empty());
}

TEST(ProcessRegistry, KillAllKillsRegisteredStandInsAndEmptiesTheList) {
  log::Capture logs;
  // Without the kill, sleep would end by itself after 30 s and wait would report no signal, so the
  // test would fail rather than hang.
  auto a = platform::spawn(Command{"sleep", {"30"}});
  auto b = platform::spawn(Command{"sleep", {"30"}});
  ASSERT_TRUE(a && b);
  register_ffmpeg_pid(a->id());
  register_ffmpeg_pid(b->id());
  // An id registered without a live process behind it (no pidfd) is dropped unsignalled.
  register_ffmpeg_pid(4000004);

  kill_all_ffmpeg();
  EXPECT_EQ(registered_ffmpeg_pids(), Pids{});
  // The kill leaves the exit status for the owner, whose wait still collects it.
  EXPECT_EQ(a->wait().value().signal(), SIGKILL);
  EXPECT_EQ(b->wait().value().signal(), SIGKILL);
  auto kills = logs.find(log::Level::Info, "[ProcessRegistry] Killing FFmpeg PID: ");
  // Three lines for two live processes: the id without one is logged too.
  ASSERT_EQ(kills.size(), 3u);
  EXPECT_EQ(kills[0].message, fmt::format("[ProcessRegistry] Killing FFmpeg PID: {}", a->id()));
  EXPECT_EQ(kills[1].message, fmt::format("[ProcessRegistry] Killing FFmpeg PID: {}", b->id()));

  // The owner later unregisters an id that is no longer listed, which only logs.
  unregister_ffmpeg_pid(a->id());
  EXPECT_EQ(registered_ffmpeg_pids(), Pids{});
}

TEST(ProcessRegistry, KillAllDuringAWriteMakesTheNextWriteFail) {
  auto child = platform::spawn(Command{"cat", {}, Stdio::Pipe, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child);
  register_ffmpeg_pid(child->id());
  auto input = child->take_stdin();

  std::atomic<int> chunks{0};
  // Not atomic: the writer sets it before it ends, and it is read only after the join.
  std::error_code failure;
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'f');
    for (;;) {
      auto written = input.write_all(chunk);
      if (!written) {
        failure = written.error();
        return;
      }
      ++chunks;
    }
  });
  // Four chunks are 256 KiB, more than a default Linux pipe holds, so cat is reading and the
  // writer is in mid-stream when the kill comes.
  EXPECT_TRUE(test::eventually([&] { return chunks >= 4; }));
  kill_all_ffmpeg();
  // The writer's loop ends only on a failed write, so this join would hang if the kill did not
  // break the pipe.
  writer.join();

  EXPECT_EQ(failure, std::error_code(EPIPE, std::system_category()));
  EXPECT_EQ(child->wait().value().signal(), SIGKILL);
}

}  // namespace
}  // namespace kestrel
