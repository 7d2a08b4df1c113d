#pragma once
// Keeps a frame of a failing rendering test as a PNG under the artefact folder, so a person can
// look at what was drawn.

#include "engine/render/renderer.h"

#include <string_view>

namespace kestrel::test {

// When the running test has failed so far, or KESTREL_SAVE_FRAMES is set (to anything but "0",
// for a person who wants to look at every frame a test draws), writes the frame as
// artifact_dir()/<suite>.<test>-<name>.png and prints where it went.
void save_frame_if_failed(const RenderedFrame& frame, std::string_view name);

}  // namespace kestrel::test
