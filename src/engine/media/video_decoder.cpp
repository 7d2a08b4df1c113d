#include "engine/media/video_decoder.h"

#include "base/log.h"
#include "base/utf8.h"
#include "engine/media/encoder_args.h"
#include "engine/media/ffmpeg_failure.h"
#include "engine/media/ffmpeg_location.h"
#include "engine/media/movie_copy.h"
#include "engine/media/screen_video.h"
#include "engine/movie/movie_diagnostics.h"
#include "model/app_error.h"
#include "swf/format_codes.h"

#include <algorithm>

namespace kestrel {

namespace {

constexpr std::string_view kTarget = log::targets::kVideoDecoder;
constexpr std::size_t kSkipChunk = 65536;

// A checkerboard of 16-pixel squares: (60, 60, 80) where the square's column and row have the
// same parity (the top-left square among them), (40, 40, 60) where they differ.
VideoFrame placeholder(std::uint32_t width, std::uint32_t height) {
  VideoFrame frame{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
  std::uint8_t* px = frame.rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, px += 4) {
      bool differ = ((x / 16) ^ (y / 16)) & 1;
      px[0] = differ ? 40 : 60;
      px[1] = differ ? 40 : 60;
      px[2] = differ ? 60 : 80;
      px[3] = 255;
    }
  }
  return frame;
}

// The name under which this module's log lines print a stream's codec id; the movie's own
// diagnostics name every id but 0.
std::string codec_name(std::uint8_t codec) { return codec == 0 ? "None" : movie_log::video_codec_name(codec); }

}  // namespace

std::optional<VideoFrame> decode_video_frame(std::span<const std::uint8_t> payload,
                                             const Character::VideoStream& stream, const VideoFrame* previous) {
  if (payload.empty()) return std::nullopt;
  const ScreenVideoBound bound{stream.width, stream.height};
  if (stream.codec == swf::VideoCodecId::ScreenVideo) return decode_screen_video_v1(payload, previous, bound);
  if (stream.codec == swf::VideoCodecId::ScreenVideoV2) {
    auto frame = decode_screen_video_v2(payload, previous, bound);
    if (frame) {
      for (std::size_t i = 3; i < frame->rgba.size(); i += 4) frame->rgba[i] = 255;
    }
    return frame;
  }
  log::warn(kTarget, "[VideoDecoder] Unsupported codec {} for stream id={}), use decode_all_video_frames with ffmpeg",
            codec_name(stream.codec), stream.id);
  if (std::uint64_t{stream.width} * stream.height * 4 > kVideoFrameByteLimit) return std::nullopt;
  return placeholder(stream.width, stream.height);
}

VideoDecoder::VideoDecoder(platform::TempFile temp, platform::Child child, platform::PipeReader out,
                           std::uint32_t width, std::uint32_t height)
    : temp_(std::move(temp)),
      child_(std::move(child)),
      registered_(child_.id()),
      out_(std::move(out)),
      frame_size_(std::uint64_t{width} * height * 4),
      width_(width),
      height_(height) {}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
  if (this != &other) {
    // Release in the order the destructor does: pipe, registry entry, process (killed and
    // reaped), copy.
    out_ = std::move(other.out_);
    registered_ = std::move(other.registered_);
    child_ = std::move(other.child_);
    temp_ = std::move(other.temp_);
    failure_ = std::move(other.failure_);
    stopped_by_us_ = other.stopped_by_us_;
    frame_size_ = other.frame_size_;
    width_ = other.width_;
    height_ = other.height_;
    next_frame_ = other.next_frame_;
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

std::optional<VideoDecoder> VideoDecoder::start(std::span<const std::uint8_t> movie,
                                                const Character::VideoStream& stream, const AppSettings& settings) {
  const std::uint64_t frame_size = std::uint64_t{stream.width} * stream.height * 4;
  if (frame_size == 0) return std::nullopt;
  if (frame_size > kVideoFrameByteLimit) {
    log::warn(kTarget, "[VideoDecoder] Stream size {}x{} is too large to decode", stream.width, stream.height);
    return std::nullopt;
  }
  auto copy = write_uncompressed_movie_copy(movie, "kestrel_stream_");
  if (!copy) return std::nullopt;  // removed on every path below that does not hand it to a decoder

  auto ffmpeg = resolve_ffmpeg_path(settings);
  log::info(kTarget, "[VideoDecoder] Starting streaming decode: {}x{}, codec={}, ffmpeg={}", stream.width,
            stream.height, codec_name(stream.codec), ffmpeg.string());
  // FFmpeg numbers a DefineVideoStream's stream by its character id, while bitmaps and sound
  // become streams of negative ids, so "i:<id>" picks this stream and nothing else. "-s" makes
  // every frame the record's size, whatever size the codec decodes to (VP6 rounds up to 16).
  platform::Command command{
      .program = ffmpeg.string(),
      .args = {"-y", "-i", ffmpeg_path_arg(copy->path()), "-map", fmt::format("0:i:{}", stream.id), "-f", "rawvideo",
               "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", stream.width, stream.height), "-vcodec", "rawvideo",
               "-loglevel", "warning", "pipe:1"},
      .stdin_mode = platform::Stdio::Null,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Capture,  // says why it ended, when it ends early
      .end_with_parent = true,
  };
  auto child = platform::spawn(command);
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  if (!out.is_open()) return std::nullopt;  // the child is killed and reaped on the way out
  return VideoDecoder(std::move(*copy), std::move(*child), std::move(out), stream.width, stream.height);
}

void VideoDecoder::note_stream_end() {
  if (failure_ || stopped_by_us_) return;
  // The pipe has ended, so FFmpeg is ending; one that lingers is not waited for long.
  auto output = child_.wait_with_output(std::chrono::seconds(5));
  if (!output) return;
  registered_.release();
  const auto& status = output->status;
  // Exit 0: the stream has no more frames. An error before the first frame: FFmpeg cannot decode
  // this stream at all, and the movie plays without its picture, as it always has.
  if (status.success() || (!status.signal() && next_frame_ == 0)) return;
  const std::string cause = ffmpeg_failure_cause(status, utf8_lossy(output->stderr_bytes));
  log::error(kTarget, "[VideoDecoder] Stream decoder ended early at frame {}: {}", next_frame_, cause);
  failure_ = AppError::render(fmt::format("Video stream decoder ended early at frame {}: {}", next_frame_, cause));
}

std::optional<VideoFrame> VideoDecoder::read_frame(std::uint32_t target, const std::atomic<bool>* stop) {
  if (failure_) return std::nullopt;
  // A read that a set stop ended is the cancel; any other end of the stream is looked into.
  const auto ended = [&](const SysResult<std::size_t>& got) {
    if (!got && got.error() == std::errc::operation_canceled) {
      failure_ = work_cancelled();
    } else {
      note_stream_end();
    }
  };
  if (next_frame_ < target) {
    scratch_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(frame_size_, kSkipChunk)));
    while (next_frame_ < target) {
      for (std::uint64_t left = frame_size_; left > 0;) {
        auto piece =
            std::span(scratch_).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch_.size())));
        auto got = out_.read(piece, stop);
        if (!got || *got == 0) {
          log::warn(kTarget, "[VideoDecoder] Stream ended while skipping to frame {} (at {})", target, next_frame_);
          ended(got);
          return std::nullopt;
        }
        left -= *got;
      }
      ++next_frame_;
    }
  }
  if (next_frame_ > target) return std::nullopt;

  // frame_size_ was bounded by start, so this allocation is too.
  VideoFrame frame{std::vector<std::uint8_t>(static_cast<std::size_t>(frame_size_)), width_, height_};
  auto bytes = std::as_writable_bytes(std::span(frame.rgba));
  for (std::size_t filled = 0; filled < bytes.size();) {
    auto got = out_.read(bytes.subspan(filled), stop);
    if (!got || *got == 0) {
      std::string why =
          got ? fmt::format("stream ended after {} of {} bytes", filled, bytes.size()) : os_error_text(got.error());
      log::warn(kTarget, "[VideoDecoder] Failed to read frame {} from stream: {}", next_frame_, why);
      ended(got);
      return std::nullopt;
    }
    filled += *got;
  }
  ++next_frame_;
  return frame;
}

bool VideoDecoder::restart(std::span<const std::uint8_t> movie, const Character::VideoStream& stream,
                           const AppSettings& settings) {
  stopped_by_us_ = true;
  (void)child_.kill();
  (void)child_.wait();
  // Whatever the stopped process left in the pipe belongs to the old run: with the pipe closed,
  // a decoder whose restart fails answers every later read with nothing at once.
  out_.close();
  auto fresh = start(movie, stream, settings);
  if (!fresh) return false;
  *this = std::move(*fresh);
  return true;
}

}  // namespace kestrel
