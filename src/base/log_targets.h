#pragma once
// The log targets: the module path each record names as its origin. Each is spelled here once;
// a module logs under its constant, and a test that picks records by origin compares with it.
// The strings are what log files and their readers see, so they stay as they are.

#include <string_view>

namespace kestrel::log::targets {

// The program's start-up, its window and the page bridge.
inline constexpr std::string_view kRoot = "kestrel_lib";
inline constexpr std::string_view kAppSettings = "kestrel_lib::model::app_settings";
inline constexpr std::string_view kCommands = "kestrel_lib::commands";

inline constexpr std::string_view kJobManager = "kestrel_lib::service::job_manager";
inline constexpr std::string_view kPreview = "kestrel_lib::service::preview";

inline constexpr std::string_view kPipeline = "kestrel_lib::engine::pipeline";
inline constexpr std::string_view kSwfRenderEngine = "kestrel_lib::engine::swf_render_engine";
inline constexpr std::string_view kWatermark = "kestrel_lib::engine::watermark";
// The encoder, the image sequences, the hardware encoder probe and the leftover-file cleanup.
inline constexpr std::string_view kEncoder = "kestrel_lib::engine::encoder";
// The video decoders: the FFmpeg stream and Screen Video.
inline constexpr std::string_view kVideoDecoder = "kestrel_lib::engine::video_decoder";
inline constexpr std::string_view kProcessRegistry = "kestrel_lib::engine::process_registry";
// The sound track: its timeline and its mix.
inline constexpr std::string_view kAudio = "kestrel_lib::engine::audio";
inline constexpr std::string_view kFrameGraph = "kestrel_lib::engine::frame_graph";
inline constexpr std::string_view kFrameGraphOptimizer = "kestrel_lib::engine::frame_graph_optimizer";
// Text layout and the device fonts it falls back on.
inline constexpr std::string_view kTextLayout = "kestrel_lib::engine::text_layout";
inline constexpr std::string_view kTessellator = "kestrel_lib::engine::tessellator";
// The movie document: its display lists and what they report while a movie loads.
inline constexpr std::string_view kDisplayList = "kestrel_lib::engine::display_list";
inline constexpr std::string_view kSwfAnalyzer = "kestrel_lib::engine::swf_analyzer";

}  // namespace kestrel::log::targets
