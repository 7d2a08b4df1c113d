#include "engine/render_engine/swf_render_engine.h"

#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/saturate.h"
#include "engine/movie/movie_open.h"
#include "engine/render/cpu/swf_cpu_renderer.h"
#include "engine/render_engine/engine_log.h"
#include "swf/format_codes.h"
#include "swf/swf.h"

#include <algorithm>

namespace kestrel {

namespace {

// Scales stage pixels to output pixels and moves the stage origin to the output's corner. A
// stage without size is drawn unscaled.
Matrix root_transform_for(const swf::Header& header, RenderSize out) {
  const std::uint32_t stage_w = header.stage_width();
  const std::uint32_t stage_h = header.stage_height();
  const double sx = stage_w == 0 ? 1.0 : static_cast<double>(out.width) / stage_w;
  const double sy = stage_h == 0 ? 1.0 : static_cast<double>(out.height) / stage_h;
  Matrix m;
  m.a = saturate_cast<std::int32_t>(sx * 65536.0);
  m.d = saturate_cast<std::int32_t>(sy * 65536.0);
  m.tx = saturate_cast<std::int32_t>(-static_cast<double>(header.frame_size.x_min) * sx);
  m.ty = saturate_cast<std::int32_t>(-static_cast<double>(header.frame_size.y_min) * sy);
  return m;
}

void log_characters(const SwfMovie& movie) {
  std::size_t shapes = 0, bitmaps = 0, sprites = 0, texts = 0, videos = 0;
  for (const auto& [id, c] : movie.characters) {
    shapes += c.get<Character::Shape>() != nullptr;
    bitmaps += c.get<Character::Bitmap>() != nullptr;
    sprites += c.get<Character::Sprite>() != nullptr;
    texts += c.get<Character::Text>() != nullptr;
    videos += c.get<Character::VideoStream>() != nullptr;
  }
  log::info(kEngineTarget, "[RenderEngine] SWF loaded: {} characters ({} shapes, {} bitmaps, {} sprites, {} texts, {} video streams)",
            movie.characters.size(), shapes, bitmaps, sprites, texts, videos);
}

}  // namespace

SwfRenderEngine::SwfRenderEngine(std::uint32_t width, std::uint32_t height, const GpuRendererFactory& make_gpu,
                                 std::uint64_t mesh_cache_budget)
    : renderer_(make_renderer(width, height, make_gpu)), mesh_cache_(mesh_cache_budget) {
  renderer_name_ = dynamic_cast<const CpuRenderer*>(renderer_.get()) != nullptr ? "cpu" : "gpu";
}

SwfRenderEngine::~SwfRenderEngine() = default;

void SwfRenderEngine::release_movie() {
  decoder_.reset();
  optimizer_.reset();
  timeline_.reset();
  movie_.reset();
  sprite_timelines_.clear();
  has_sprites_ = false;
  streamed_video_ = false;
  root_list_.clear();
  sprite_lists_.clear();
  streams_.clear();
  stream_frame_at_.clear();
  shown_stream_frame_.reset();
  last_decoded_.clear();
  native_record_frames_.clear();
  decoded_record_frame_.clear();
  current_video_.reset();
  jpeg_stream_id_.reset();
  jpeg_frame_.reset();
  replaced_bitmaps_.clear();
  mesh_cache_.clear();
}

Status SwfRenderEngine::load_swf(std::span<const std::uint8_t> bytes) {
  try {
    return load_movie(bytes);
  } catch (const std::bad_alloc&) {
    // Whatever was built is dropped, so the engine is left as an engine without a movie.
    release_movie();
    movie_bytes_ = {};
    total_frames_ = 0;
    log::error(kEngineTarget, "[RenderEngine] SWF load failed: {}", kOutOfMemoryText);
    return std::unexpected(AppError::swf_parse(std::string(kOutOfMemoryText)));
  }
}

Result<SwfRenderEngine::LoadedMovie> SwfRenderEngine::read_document(std::span<const std::uint8_t> bytes) {
  // The decompressed body lives only while its tags are parsed, and the tags only while the
  // movie document is built from them, so a large body is held once and never beside the
  // document it turns into.
  auto opened = open_movie(bytes, kDecompressionFailed, cancel_);
  if (!opened) {
    if (cancelled()) return std::unexpected(work_cancelled());
    return std::unexpected(std::move(opened.error()));
  }
  if (cancelled()) return std::unexpected(work_cancelled());
  const swf::Header& header = opened->header;
  const swf::Rect& stage = header.frame_size;
  log::info(kEngineTarget, "[RenderEngine] SWF header: {}x{}, {:.1f}fps, {} frames", header.stage_width(),
            header.stage_height(), header.frames_per_second(), header.frame_count);
  log::info(kEngineTarget, "[RenderEngine] Stage rect: x_min={}, y_min={}, x_max={}, y_max={} twips", stage.x_min,
            stage.y_min, stage.x_max, stage.y_max);
  SwfMovie document = parse_movie(opened->tags, header.stage_width(), header.stage_height(),
                                  header.frames_per_second(), header.frame_count);
  return LoadedMovie{header, std::move(document)};
}

Status SwfRenderEngine::load_movie(std::span<const std::uint8_t> bytes) {
  release_movie();
  movie_bytes_ = {};
  total_frames_ = 0;
  is_video_ = false;

  auto loaded = read_document(bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (cancelled()) return std::unexpected(work_cancelled());
  SwfMovie& movie = loaded->document;
  log_characters(movie);
  log_movie_details(movie);

  total_frames_ = movie.total_frames;
  background_ = movie.background;
  frame_rate_ = loaded->header.frames_per_second();
  is_video_ = movie.is_video_swf;
  root_transform_ = root_transform_for(loaded->header, renderer_->size());
  root_is_identity_ = root_transform_ == Matrix{};
  find_jpeg_stream(movie);
  find_video_streams(movie, bytes);

  movie_ = std::move(movie);
  frame_cursor = 0;

  if (is_video_) {
    log::debug(kEngineTarget, "[RenderEngine] Skipping FrameGraph compilation for video-based SWF");
    return {};
  }
  start_timeline();
  return {};
}

void SwfRenderEngine::find_jpeg_stream(const SwfMovie& movie) {
  std::size_t jpeg_frames = 0;
  for (const auto& entry : movie.frame_bitmaps) {
    if (!entry) continue;
    jpeg_stream_id_ = entry->bitmap_id;
    ++jpeg_frames;
  }
  if (jpeg_frames > 1) {
    log::debug(kEngineTarget, "[RenderEngine] JPEG-stream video detected: bitmap id={} updated in {} frames",
               *jpeg_stream_id_, jpeg_frames);
  }
}

void SwfRenderEngine::find_video_streams(const SwfMovie& movie, std::span<const std::uint8_t> bytes) {
  for (const auto& [id, c] : movie.characters) {
    if (const auto* stream = c.get<Character::VideoStream>()) streams_[id] = *stream;
    has_sprites_ = has_sprites_ || c.get<Character::Sprite>() != nullptr;
  }
  streamed_video_ = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    const std::uint8_t codec = entry.second.codec;
    return codec == swf::VideoCodecId::H263 || codec == swf::VideoCodecId::Vp6 || codec == swf::VideoCodecId::Vp6WithAlpha;
  });
  // FFmpeg reads the stream it decodes from a copy of the file; nothing else needs the file.
  if (is_video_ && streamed_video_) movie_bytes_.assign(bytes.begin(), bytes.end());
  if (is_video_) {
    log::info(kEngineTarget, "[RenderEngine] Detected video-based SWF with {} video stream(s); using streaming ffmpeg decode",
              streams_.size());
  }
  if (!streams_.empty()) index_stream_frames(movie);
}

void SwfRenderEngine::index_stream_frames(const SwfMovie& movie) {
  // FFmpeg numbers its output frames by the VideoFrame records' own frame numbers, so each
  // timeline frame shows the stream frame of the last record at or before it.
  const std::uint16_t stream_id = streams_.begin()->first;
  std::optional<std::uint32_t> shown;
  stream_frame_at_.reserve(movie.frames.size());
  for (std::size_t f = 0; f < movie.frames.size(); ++f) {
    for (const FrameItem& item : movie.frames[f]) {
      const auto* video = item.get<FrameItem::VideoFrame>();
      if (video == nullptr) continue;
      if (video->stream_id == stream_id) shown = video->frame_num;
      auto& frames = native_record_frames_[video->stream_id];
      if (frames.empty() || frames.back() != f) frames.push_back(static_cast<std::uint32_t>(f));
    }
    stream_frame_at_.push_back(shown);
  }
}

void SwfRenderEngine::start_timeline() {
  // The root timeline is compiled as frames are prepared, each sprite's when a frame first
  // reaches it; both share one bound on what they hold.
  node_budget_ = kMaxTimelineNodes;
  timeline_.emplace(*movie_, node_budget_);
  if (jpeg_stream_id_) {
    log::debug(kEngineTarget, "[RenderEngine] FrameGraph optimization skipped (JPEG-stream video)");
  } else {
    optimizer_.emplace();
  }

  text_layout_.extract_fonts(*movie_);
  log::debug(kEngineTarget, "[RenderEngine] Text layout engine initialized with {} fonts", text_layout_.fonts.size());
}

void SwfRenderEngine::reset_playback() {
  root_list_.clear();
  sprite_lists_.clear();
  last_decoded_.clear();
  decoded_record_frame_.clear();
  current_video_.reset();
  shown_stream_frame_.reset();
  if (!streams_.empty() && decoder_ && !movie_bytes_.empty()) {
    decoder_->restart(movie_bytes_, streams_.begin()->second, media_settings_);
  }
}

Result<std::unique_ptr<RenderEngine>> make_swf_render_engine(std::uint32_t width, std::uint32_t height,
                                                             const AppSettings& settings) {
  auto engine = std::make_unique<SwfRenderEngine>(width, height, gpu_renderer_factory());
  engine->set_media_settings(settings);
  return engine;
}

RenderEngineFactory default_render_engine_factory(AppSettings settings) {
  return [settings = std::move(settings)](std::uint32_t width, std::uint32_t height) {
    return make_swf_render_engine(width, height, settings);
  };
}

}  // namespace kestrel
