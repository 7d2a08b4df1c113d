#pragma once
// MemoryFrameSink: a FrameSink that keeps every frame in memory, for tests of the conversion
// run without FFmpeg. finish writes a small text file at the configured output path (for an
// image sequence, a file "frames.txt" in the folder), so the run's output check sees a file.
// A sink can be told to stall: each write then blocks until interrupt() is called.

#include "engine/media/frame_sink.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel::test {

struct SinkFrame {
  std::uint32_t index = 0;
  std::vector<std::uint8_t> rgba;
};

struct MemorySinkLog {
  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  std::vector<SinkFrame> frames;
  std::optional<EncoderConfig> config;
  int sinks_made = 0;
  bool finished = false;
  bool aborted = false;
  bool interrupted = false;
  bool writing = false;       // a write is in progress right now
  bool stall_writes = false;  // writes block until interrupted
  std::optional<AppError> create_error;
  std::optional<AppError> finish_error;
  std::optional<std::uint32_t> fail_write_at;  // the n-th write (from 0) fails

  std::size_t frame_count();
  std::vector<std::uint32_t> indices();
};

FrameSinkFactory memory_sink_factory(std::shared_ptr<MemorySinkLog> log);

}  // namespace kestrel::test
