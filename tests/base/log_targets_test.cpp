#include "base/log_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrel::log::targets {
namespace {

// Log files and the people who filter them know the targets by these module paths: a constant
// must keep its string whatever it is renamed to.
TEST(LogTargets, EachModuleKeepsItsOwnPath) {
  struct Row {
    std::string_view target;
    std::string_view path;
  };
  const Row rows[] = {
      {kRoot, "kestrel_lib"},
      {kAppSettings, "kestrel_lib::model::app_settings"},
      {kCommands, "kestrel_lib::commands"},
      {kJobManager, "kestrel_lib::service::job_manager"},
      {kPreview, "kestrel_lib::service::preview"},
      {kPipeline, "kestrel_lib::engine::pipeline"},
      {kSwfRenderEngine, "kestrel_lib::engine::swf_render_engine"},
      {kWatermark, "kestrel_lib::engine::watermark"},
      {kEncoder, "kestrel_lib::engine::encoder"},
      {kVideoDecoder, "kestrel_lib::engine::video_decoder"},
      {kProcessRegistry, "kestrel_lib::engine::process_registry"},
      {kAudio, "kestrel_lib::engine::audio"},
      {kFrameGraph, "kestrel_lib::engine::frame_graph"},
      {kFrameGraphOptimizer, "kestrel_lib::engine::frame_graph_optimizer"},
      {kTextLayout, "kestrel_lib::engine::text_layout"},
      {kTessellator, "kestrel_lib::engine::tessellator"},
      {kDisplayList, "kestrel_lib::engine::display_list"},
      {kSwfAnalyzer, "kestrel_lib::engine::swf_analyzer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path));
    EXPECT_EQ(row.target, row.path);
  }
}

}  // namespace
}  // namespace kestrel::log::targets
