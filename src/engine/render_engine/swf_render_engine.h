#pragma once
// SwfRenderEngine: the render engine of one SWF movie. Built for an output size; a load reads the
// movie and fixes its mode (a video playback, a JPEG stream or neither); prepare_frame compiles the
// timeline as far as the frame it is given (what is compiled stays) and brings the display state
// to that frame, and render_frame draws it at the output size. The stage is mapped onto the output by one root transform (scale output
// ÷ stage, stage origin to the corner), the identity when both sizes agree.
//
// The parts live in separate files: loading and lifecycle here, frame preparation, the scene
// graph (sprites, buttons, text) and composition beside it, the caches in mesh_cache.h, the
// sprite timelines in sprite_timelines.h and the two modes in video_playback.h and
// jpeg_stream.h.

#include "engine/movie/display_list.h"
#include "engine/movie/swf_movie.h"
#include "engine/render/renderer.h"
#include "engine/render/text_layout.h"
#include "engine/render_engine/frame_shapes.h"
#include "engine/render_engine/jpeg_stream.h"
#include "engine/render_engine/mesh_cache.h"
#include "engine/render_engine/render_engine.h"
#include "engine/render_engine/renderer_factory.h"
#include "engine/render_engine/sprite_timelines.h"
#include "engine/render_engine/video_playback.h"
#include "engine/timeline/frame_graph.h"
#include "engine/timeline/frame_graph_optimizer.h"
#include "model/app_settings.h"
#include "swf/swf.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

class SwfRenderEngine final : public RenderEngine {
 public:
  // Chooses the renderer: the GPU one when `make_gpu` yields one, else the CPU renderer with a
  // warning. `mesh_cache_budget` bounds the shape mesh cache (0 keeps no meshes).
  SwfRenderEngine(std::uint32_t width, std::uint32_t height, const GpuRendererFactory& make_gpu = {},
                  std::uint64_t mesh_cache_budget = kShapeMeshCacheBudget);
  ~SwfRenderEngine() override;
  SwfRenderEngine(const SwfRenderEngine&) = delete;
  SwfRenderEngine& operator=(const SwfRenderEngine&) = delete;

  Status load_swf(std::span<const std::uint8_t> bytes) override;
  void reset_playback() override;
  Status prepare_frame(std::uint32_t frame) override;
  Result<RenderedFrame> render_frame(std::uint32_t frame) override;
  std::uint32_t total_frames() const override { return total_frames_; }
  double frame_rate() const override { return frame_rate_; }
  void set_cancel(const std::atomic<bool>* cancel) override {
    cancel_ = cancel;
    renderer_->set_stop(cancel);
  }
  void set_stage_background(std::optional<swf::Rgba> colour) override { stage_background_ = colour; }

  RenderSize size() const { return renderer_->size(); }
  // "gpu" or "cpu": the renderer that draws this engine's frames.
  std::string_view renderer_name() const { return renderer_name_; }
  // Stage pixels to output pixels, in front of every root node.
  const Matrix& root_transform() const { return root_transform_; }

  // What tests and the bench look at.
  const ShapeMeshCache& mesh_cache() const { return mesh_cache_; }
  const BitmapCache& bitmap_cache() const { return bitmap_cache_; }
  const SpriteDisplayLists& sprite_display_lists() const { return sprite_lists_; }
  bool is_video() const { return video_.has_value(); }
  bool is_jpeg_stream() const { return jpeg_stream_.has_value(); }

  // The settings through which the streaming video decoder finds FFmpeg (the user's path
  // first); the defaults until the owner sets them.
  void set_media_settings(AppSettings settings) { media_settings_ = std::move(settings); }

 private:
  // load_swf without its guard against a failed allocation, in the steps below.
  Status load_movie(std::span<const std::uint8_t> bytes);
  // The movie's header and the document built from its tags; a cancel during the opening or
  // the tag parse ends it as cancelled work.
  struct LoadedMovie {
    swf::Header header;
    SwfMovie document;
  };
  Result<LoadedMovie> read_document(std::span<const std::uint8_t> bytes);
  // The video playback of a video-based movie, from its video streams (and the file where
  // FFmpeg decodes one); also notes whether the movie has sprites.
  void find_video_streams(const SwfMovie& movie, std::span<const std::uint8_t> bytes);
  // The timeline compiler, the optimiser (not for a JPEG-stream movie) and the fonts of movie_.
  void start_timeline();
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
  // Frame preparation (frame_preparation.cpp). The root timeline is compiled (and optimised) as
  // far as the frame asked for, sprite timelines when a frame first reaches them.
  Status prepare_root_list(std::uint32_t frame);
  Result<const SpriteTimeline*> sprite_timeline(std::uint16_t id);
  // Once the whole root timeline is compiled: its record, and the optimiser's totals.
  void log_timeline_compiled();
  // The JPEG-stream picture of `frame`, shown as the bitmap of its id, which is placed on top of
  // the root list unless the list already shows it.
  void prepare_jpeg_stream(std::uint32_t frame);

  // Composition (composition.cpp) and the scene graph (scene_graph.cpp).
  // The frame's shapes, valid until the next composition.
  std::span<const RenderShape> compose_frame(std::uint32_t frame);
  // Where a placed character sits and what follows from it. Every placed character, on the
  // root list, in a sprite or as a button record, is drawn by append_character; what differs
  // between those places is this data.
  struct PlacementSite {
    std::string_view tag;       // of its log records
    bool tracks_bitmaps;        // pictures are noted in the bitmap cache (the root list)
    bool text_bounds_fallback;  // a text no font lays out is drawn as its bounds (not in buttons)
  };
  static constexpr PlacementSite kRootSite{"[DL]", true, true};
  static constexpr PlacementSite kSpriteSite{"[SceneGraph]", false, true};
  static constexpr PlacementSite kButtonSite{"[Button]", false, false};
  // A character's placement: its matrix and colour transform concatenated from the root down,
  // the nesting level its own contents are expanded at (0 below the root list), the depth it was
  // placed at (for the log) and its site.
  struct Placement {
    Matrix matrix;
    ColorTransform color_transform;
    unsigned level = 0;
    std::uint16_t depth = 0;
    const PlacementSite* site = &kRootSite;
  };
  // Draws `character` at `at` by its kind, in the steps below.
  void append_character(const Character& character, const Placement& at, FrameShapes& out);
  void append_shape(const Character::Shape& shape, const Placement& at, FrameShapes& out);
  void append_sprite(const Character::Sprite& sprite, const Placement& at, FrameShapes& out);
  void append_bitmap(const Character::Bitmap& bitmap, const Placement& at, FrameShapes& out);
  void append_text(const Character::Text& text, const Placement& at, FrameShapes& out);
  // The button's up-state records, one level further down.
  void append_button(const Character::Button& button, const Placement& at, FrameShapes& out);
  // The indent of a character's per-item log record at `at`; nothing where none is written
  // (past the first frames and the first two levels of nesting).
  std::optional<std::string> detail_indent(const Placement& at) const;
  // For the warnings about a character in a sprite's display list that draws nothing: the nesting
  // level of that list (0 for a sprite on the root list), in the frames whose records are logged;
  // nothing for characters elsewhere (the root list, button records), which stay silent.
  std::optional<unsigned> sprite_list_level(const Placement& at) const;
  // A sprite's display list, each node placed under `parent` (its matrix, colour transform and
  // the nesting level of the list).
  void expand_sprite(const DisplayList& list, const Placement& parent, FrameShapes& out);
  // The display list a sprite shows now: its recorded one, else its first frame.
  SharedDisplayList current_sprite_list(const Character::Sprite& sprite) const;
  // The composition budget: true while the frame may expand one more placed character, or
  // append `shape` (its triangles counted). The first refusal of a frame writes the warning.
  bool take_node();
  bool admit(RenderShape&& shape, FrameShapes& out);
  // The budget's test of admit for a shape of `triangles` (taken from the budget when it passes).
  bool admit_triangles(std::uint64_t triangles);
  void budget_exhausted();
  // A text's glyphs at its placement; the bounds rectangle in the text's colour only when no
  // font lays it out and the site allows it.
  enum class TextDrawn { Nothing, Glyphs, Rect };
  TextDrawn append_text_shapes(const Character::Text& text, const Placement& at, FrameShapes& out);
  // A bitmap's picture: the dictionary's, or the JPEG-stream picture that replaced it; either
  // way shared, not copied.
  Character::Bitmap bitmap_pixels(const Character::Bitmap& bitmap) const;
  // The shape's mesh in its own space, from the cache or tessellated now (and kept, within the
  // budget); valid until the next call. Null when the shape draws nothing.
  const ShapeMesh* shape_mesh_cached(const Character::Shape& shape);
  Matrix to_output(const Matrix& node_matrix) const;
  void release_movie();

  std::unique_ptr<Renderer> renderer_;
  std::string_view renderer_name_;
  std::optional<SwfMovie> movie_;
  // What the compiled root and sprite lists may still hold (kMaxTimelineNodes per load).
  std::uint64_t node_budget_ = kMaxTimelineNodes;
  // Both read movie_ (and the compiler node_budget_), so they are declared after them.
  std::optional<TimelineCompiler> timeline_;
  std::optional<FrameGraphOptimizer> optimizer_;
  SpriteTimelines sprite_timelines_;
  DisplayList root_list_;
  SpriteDisplayLists sprite_lists_;
  TextLayout text_layout_;
  ShapeMeshCache mesh_cache_;
  // A mesh the cache could not keep, held until the next shape is looked up.
  std::optional<ShapeMesh> uncached_mesh_;
  FrameShapes frame_shapes_;
  BitmapCache bitmap_cache_;
  Matrix root_transform_;
  bool root_is_identity_ = true;

  AppSettings media_settings_;
  // The movie's mode: a video-based movie has a video playback, a movie whose frames show
  // JPEG-stream pictures a JPEG stream; their pictures are drawn in place of the scene, the
  // video's first.
  std::optional<VideoPlayback> video_;
  std::optional<JpegStream> jpeg_stream_;

  double frame_rate_ = 24.0;
  std::uint32_t total_frames_ = 0;
  Rgba8 background_{255, 255, 255, 255};
  std::optional<Rgba8> stage_background_;  // the owner's, drawn in place of background_
  bool has_sprites_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
  // Per-item records of composition and the scene graph are written for the first frames only.
  bool log_details_ = false;
  // What one frame's composition may still do. Sprites that place themselves several times
  // multiply at every nesting level (k placements, eleven levels: k^11 nodes), so a file of a
  // few hundred bytes could otherwise ask for gigabytes per frame; past the budget the rest of
  // the frame is left out. Reset by compose_frame.
  struct FrameBudget {
    std::uint32_t frame = 0;
    std::uint64_t nodes = 0;
    std::uint64_t triangles = 0;
    bool exhausted_warned = false;
    bool depth_warned = false;
    bool cancelled = false;  // the owner's cancel stopped the composition
  };
  FrameBudget budget_;
};

// The engine the program uses: a SwfRenderEngine on the GPU renderer when one can be made.
// FFmpeg, where the movie needs it, is found through `settings`.
Result<std::unique_ptr<RenderEngine>> make_swf_render_engine(std::uint32_t width, std::uint32_t height,
                                                             const AppSettings& settings = {});
// The factory the owners take by default, its engines finding FFmpeg through `settings`.
RenderEngineFactory default_render_engine_factory(AppSettings settings = {});

}  // namespace kestrel
