/*
 * Writes a rendered frame as a PNG and tells on standard error where it went or why it could not
 * be saved; a failed save does not fail the test.
 */
#include "support/frame_artifact.h"

#include "engine/image/image_codec.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace kestrel::test {

void save_frame_if_failed(const RenderedFrame& frame, std::string_view name) {
  const char* wanted = std::getenv("KESTREL_SAVE_FRAMES");
  const bool always = wanted != nullptr && *wanted != '\0' && std::string_view(wanted) != "0";
  // HasFailure knows just the checks already made, so call this after the ones that judge the
  // frame.
  if (!always && !::testing::Test::HasFailure()) return;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string file = info ? std::string(info->test_suite_name()) + "." + info->name() : "frame";
  file += "-";
  file += name;
  // Names of parameterised tests contain slashes, which would otherwise be taken as folders:
  // "Draw/0" becomes "Draw_0".
  for (char& c : file) {
    if (c == '/' || c == ' ') c = '_';
  }
  const auto path = artifact_dir() / (file + ".png");
  if (const auto saved = image::write_png(path, frame.rgba, frame.width, frame.height)) {
    std::cerr << "failing frame saved as " << path.string() << "\n";
  } else {
    std::cerr << "could not save the failing frame: " << saved.error() << "\n";
  }
}

}  // namespace kestrel::test
