/*
 * Turns the bytes of a movie file into a loaded engine and sets up how its frames will be
 * produced. A load drops the previous movie, opens and parses the bytes, sets the output scaling
 * and then picks one of two paths: a video movie gets a playback, while any other gets a timeline
 * compiler and its fonts. Nothing is compiled here, since frame preparation does that later from
 * the state left behind. The order matters: the movie must be stored in its member before the
 * timeline is started, because the compiler reads it from there. The factories at the end build
 * engines and hand them their media settings.
 */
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
  // Scales are 16.16 fixed point, so 65536 is 1.0: a stage 550 wide on an output 1100 wide gives
  // 2.0, stored as 131072.
  m.a = saturate_cast<std::int32_t>(sx * 65536.0);
  m.d = saturate_cast<std::int32_t>(sy * 65536.0);
  // The offset is scaled too, because it is added after the scaling: with x_min = -200 and a scale
  // of 2, tx is 400, and the left edge lands on -200 * 2 + 400 = 0.
  m.tx = saturate_cast<std::int32_t>(-static_cast<double>(header.frame_size.x_min) * sx);
  m.ty = saturate_cast<std::int32_t>(-static_cast<double>(header.frame_size.y_min) * sy);
  return m;
}

void log_characters(const SwfMovie& movie) {
  std::size_t shapes = 0, bitmaps = 0, sprites = 0, texts = 0, videos = 0;
  for (const auto& [id, c] : movie.characters) {
    // Each test adds 0 or 1. Characters of other kinds, such as buttons, show up in the total
    // alone.
    shapes += c.get<Character::Shape>() != nullptr;
    bitmaps += c.get<Character::Bitmap>() != nullptr;
    sprites += c.get<Character::Sprite>() != nullptr;
    texts += c.get<Character::Text>() != nullptr;
    videos += c.get<Character::VideoStream>() != nullptr;
  }
  log::info(kEngineTarget,
            "[RenderEngine] SWF loaded: {} characters ({} shapes, {} bitmaps, {} sprites, {} texts, {} video streams)",
            movie.characters.size(), shapes, bitmaps, sprites, texts, videos);
}

}  // namespace

SwfRenderEngine::SwfRenderEngine(std::uint32_t width, std::uint32_t height, const GpuRendererFactory& make_gpu,
                                 std::uint64_t mesh_cache_budget)
    : renderer_(make_renderer(width, height, make_gpu)), mesh_cache_(mesh_cache_budget) {
  // Asked of the renderer itself, because make_renderer may have fallen back to the CPU one even
  // when a GPU factory was given.
  renderer_name_ = dynamic_cast<const CpuRenderer*>(renderer_.get()) != nullptr ? "cpu" : "gpu";
}

SwfRenderEngine::~SwfRenderEngine() = default;

// The optimiser and the timeline compiler read movie_, so they go before it. The frame count is
// not touched here; callers zero it themselves.
void SwfRenderEngine::release_movie() {
  video_.reset();
  optimizer_.reset();
  timeline_.reset();
  movie_.reset();
  sprite_timelines_.clear();
  has_sprites_ = false;
  root_list_.clear();
  sprite_lists_.clear();
  jpeg_stream_.reset();
  mesh_cache_.clear();
  uncached_mesh_.reset();
  frame_shapes_ = {};
}

Status SwfRenderEngine::load_swf(std::span<const std::uint8_t> bytes) {
  try {
    return load_movie(bytes);
  } catch (const std::bad_alloc&) {
    // Whatever was built is dropped, so the engine is left as an engine without a movie.
    release_movie();
    total_frames_ = 0;
    log::error(kEngineTarget, "[RenderEngine] SWF load failed: {}", kOutOfMemoryText);
    return std::unexpected(AppError::swf_parse(std::string(kOutOfMemoryText)));
  }
}

Result<SwfRenderEngine::LoadedMovie> SwfRenderEngine::read_document(std::span<const std::uint8_t> bytes) {
  // The decompressed body lives in the tag list (its tags are read in place), and the list only
  // while the movie document is built from it: once loaded, the engine keeps the document alone.
  auto opened = open_movie(bytes, kDecompressionFailed, cancel_);
  if (!opened) {
    // The cancel is looked at first, so that an opening it interrupted is reported as cancelled
    // work and not as a damaged file.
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
  SwfMovie document = parse_movie(opened->tags, header.stage_width(), header.stage_height(), header.frames_per_second(),
                                  header.frame_count, cancel_);
  return LoadedMovie{header, std::move(document)};
}

Status SwfRenderEngine::load_movie(std::span<const std::uint8_t> bytes) {
  // The old movie goes before the new one is read, so the two are never held together, and a
  // failed load leaves no movie and zero frames.
  release_movie();
  total_frames_ = 0;

  auto loaded = read_document(bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // parse_movie returns a plain document with no error, so a cancel during the parse is noticed
  // here, before the document sets any engine state.
  if (cancelled()) return std::unexpected(work_cancelled());
  SwfMovie& movie = loaded->document;
  log_characters(movie);
  log_movie_details(movie);

  total_frames_ = movie.total_frames;
  background_ = movie.background;
  frame_rate_ = loaded->header.frames_per_second();
  root_transform_ = root_transform_for(loaded->header, renderer_->size());
  root_is_identity_ = root_transform_ == Matrix{};
  jpeg_stream_ = JpegStream::find(movie.frame_bitmaps);
  find_video_streams(movie, bytes);

  // `movie` refers to the document being moved from, so everything that reads it has to come above
  // this line.
  movie_ = std::move(movie);
  frame_cursor = 0;

  if (video_) {
    log::debug(kEngineTarget, "[RenderEngine] Skipping FrameGraph compilation for video-based SWF");
    return {};
  }
  start_timeline();
  return {};
}

void SwfRenderEngine::find_video_streams(const SwfMovie& movie, std::span<const std::uint8_t> bytes) {
  VideoPlayback::Streams streams;
  for (const auto& [id, c] : movie.characters) {
    if (const auto* stream = c.get<Character::VideoStream>()) streams[id] = *stream;
    // Gathered before the early return below, because movies without video need it too. It only
    // ever turns true here; release_movie sets it back to false.
    has_sprites_ = has_sprites_ || c.get<Character::Sprite>() != nullptr;
  }
  if (!movie.is_video_swf) return;
  const bool streamed = std::any_of(streams.begin(), streams.end(), [](const auto& entry) {
    const std::uint8_t codec = entry.second.codec;
    return codec == swf::VideoCodecId::H263 || codec == swf::VideoCodecId::Vp6 ||
           codec == swf::VideoCodecId::Vp6WithAlpha;
  });
  video_.emplace(std::move(streams), streamed, movie.frames, bytes);
}

void SwfRenderEngine::start_timeline() {
  // The root timeline is compiled as frames are prepared, each sprite's when a frame first
  // reaches it; both share one bound on what they hold.
  node_budget_ = kMaxTimelineNodes;
  // Built after the budget is refilled, so each load starts with the full allowance whatever the
  // last movie used.
  timeline_.emplace(*movie_, node_budget_);
  if (jpeg_stream_) {
    log::debug(kEngineTarget, "[RenderEngine] FrameGraph optimization skipped (JPEG-stream video)");
  } else {
    optimizer_.emplace();
  }

  text_layout_.extract_fonts(*movie_);
  log::debug(kEngineTarget, "[RenderEngine] Text layout engine initialized with {} fonts", text_layout_.fonts.size());
}

// Clears only what the current frame shows. Compiled timelines and cached meshes stay, so
// replaying from the start does not build them again.
void SwfRenderEngine::reset_playback() {
  root_list_.clear();
  sprite_lists_.clear();
  if (video_) video_->rewind(media_settings_);
}

Result<std::unique_ptr<RenderEngine>> make_swf_render_engine(std::uint32_t width, std::uint32_t height,
                                                             const AppSettings& settings) {
  auto engine = std::make_unique<SwfRenderEngine>(width, height, gpu_renderer_factory());
  engine->set_media_settings(settings);
  return engine;
}

RenderEngineFactory default_render_engine_factory(AppSettings settings) {
  // The closure owns the settings and every engine receives its own copy, so the factory can be
  // called repeatedly and outlive its caller's settings.
  return [settings = std::move(settings)](std::uint32_t width, std::uint32_t height) {
    return make_swf_render_engine(width, height, settings);
  };
}

}  // namespace kestrel
