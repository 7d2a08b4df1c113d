#pragma once
// Encoder: one FFmpeg encoding of one output file. Raw RGBA frames go whole to FFmpeg's
// standard input; its standard output and error are drained while it runs, so it never stalls
// on a full pipe. A hardware encoder that fails before the first frame marks its vendor broken
// for the rest of the process, and the encoder restarts FFmpeg with software encoding.
//
//   auto encoder = Encoder::create(config, settings);
//   for (...) KESTREL_TRY(encoder->write_frame(rgba));
//   KESTREL_TRY(encoder->finish());      // or encoder->abort()
//
// Used by one thread at a time. Destroying an encoder aborts it: FFmpeg is killed and reaped,
// and a stub output (under 1024 bytes) is removed unless finish() succeeded.

#include "engine/media/encoder_config.h"
#include "model/app_error.h"
#include "model/app_settings.h"
#include "platform/process.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class VideoOutputCheck;

// Outputs smaller than this are stubs that a failed or aborted encoding leaves behind.
inline constexpr std::uint64_t kIncompleteOutputLimit = 1024;

class Encoder {
 public:
  // Resolves FFmpeg from the settings and starts it. On failure the half-built encoder is
  // aborted (which removes a stub at the output path) and the error returned.
  static Result<Encoder> create(EncoderConfig config, const AppSettings& settings);

  Encoder(Encoder&& other) noexcept;
  Encoder& operator=(Encoder&&) = delete;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  // Checks the frame's length (width x height x 4), delivers it, and on an early failure of a
  // hardware encoder restarts in software and delivers it again.
  Status write_frame(std::span<const std::byte> rgba);
  // Delivers one frame as it is, without the length check or the fallback.
  Status write_raw_frame(std::span<const std::byte> rgba);
  // Ends FFmpeg's input, waits for it, and checks and validates the output. A second call
  // (or one after abort) succeeds without doing anything.
  Status finish();
  // Kills FFmpeg, reaps it and removes a stub output (never a successfully finished one).
  void abort();
  // From any thread: the output checks of finish (which run FFmpeg again) stop at once, and
  // every later check fails. The caller kills the encoding FFmpeg itself.
  void interrupt() { interrupted_->store(true); }

  const EncoderConfig& config() const { return config_; }
  const std::filesystem::path& ffmpeg_path() const { return ffmpeg_path_; }
  // The argument after the first "-c:v" of the current command line; empty when none (gif).
  const std::string& encoder_name() const { return encoder_name_; }
  // Frames delivered completely to the current FFmpeg process.
  std::uint64_t frames_written() const { return frames_written_; }
  bool force_software() const { return force_software_; }
  // The current FFmpeg process id, when one runs.
  std::optional<std::uint32_t> pid() const;

 private:
  Encoder(EncoderConfig config, std::filesystem::path ffmpeg_path);
  // Builds the command line, starts FFmpeg with all three streams piped (the output streams
  // drained by the process layer) and registers it.
  Status start_process();
  // The first frame decodes and the whole output holds the frames sent.
  Status validate_output(VideoOutputCheck& check);
  // After a broken pipe: waits for FFmpeg (it has stopped reading, so it is ending) and answers
  // how it failed, or nothing when it exited cleanly or could not be waited for.
  struct PipeBreak {
    std::string failure;
    bool disk_cause = false;  // the failure leads with a full, read-only or refusing disk
  };
  std::optional<PipeBreak> reap_after_broken_pipe();
  // After a delivered frame, while a hardware FFmpeg has taken nothing from its input: keeps a
  // copy of the frame, or drops the copies once FFmpeg has read.
  void hold_until_taken(std::span<const std::byte> rgba);
  // A failed delivery is an early hardware failure: FFmpeg ended before it took its first frame
  // (the frames before it still lie in the pipe, and copies of them are held).
  bool failed_before_first_frame() const;

  EncoderConfig config_;
  std::optional<platform::Child> child_;
  std::filesystem::path ffmpeg_path_;
  std::string encoder_name_;
  std::uint64_t frames_written_ = 0;
  bool force_software_ = false;
  // Frames a hardware FFmpeg was given but has not read a byte of. A frame that fits in the
  // pipe is accepted even by an FFmpeg that is failing at start, so that failure shows only at a
  // later write; these copies let the software restart begin from the first frame. They stay
  // within the pipe's size, and go once FFmpeg reads.
  std::vector<std::vector<std::byte>> unread_frames_;
  bool input_taken_ = false;             // the current FFmpeg has read from its input
  std::uint64_t unread_at_failure_ = 0;  // bytes left in the pipe when the last write failed
  std::string early_stderr_;             // FFmpeg's standard error when a broken pipe made us wait for it
  bool finished_ = false;                // finish() succeeded: the output is never removed afterwards
  bool moved_from_ = false;
  // Set by interrupt; shared so that a moved encoder keeps the flag its sink sets.
  std::shared_ptr<std::atomic<bool>> interrupted_ = std::make_shared<std::atomic<bool>>(false);
};

// Removes the file when it is smaller than kIncompleteOutputLimit; anything else stays.
void remove_incomplete_output(const std::filesystem::path& path);

}  // namespace kestrel
