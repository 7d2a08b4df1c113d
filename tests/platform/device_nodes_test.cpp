/*
 * Runs the search for graphics device nodes on temporary folders in place of /dev, so the result
 * depends on the files a row lists and not on the machine.
 */
#include "platform/device_nodes.h"

#include "support/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(DeviceNodes, NamesTheVendorsWhoseNodesExist) {
  struct Row {
    const char* name;
    std::vector<const char*> entries;  // files made under the device folder
    DeviceNodes expected;
  };
  const Row rows[] = {
      {"nothing", {}, {}},
      {"NVIDIA control node", {"nvidiactl"}, {.nvidia = true}},
      {"NVIDIA card node", {"nvidia0"}, {.nvidia = true}},
      {"render node", {"dri/renderD128"}, {.render = true}},
      {"a card node is no render node", {"dri/card0"}, {}},
      {"both", {"nvidia-uvm", "dri/renderD129"}, {.nvidia = true, .render = true}},
      {"a render node outside dri does not count", {"renderD128"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dev;
    for (const char* entry : row.entries) {
      // For a name without a slash the parent is the temporary folder itself, and
      // create_directories accepts one that exists.
      fs::create_directories((dev.path() / entry).parent_path());
      std::ofstream(dev.path() / entry).put('x');
    }
    EXPECT_EQ(device_nodes(dev.path()), row.expected);
  }
  // A missing folder counts as one without nodes, not as an error.
  EXPECT_EQ(device_nodes("/nonexistent/dev"), DeviceNodes{});
}

}  // namespace
}  // namespace kestrel::platform
