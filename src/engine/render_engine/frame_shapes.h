#pragma once
// The shapes of one frame, in drawing order, kept from frame to frame: a frame writes its meshes
// into the buffers the last frame left, so a busy movie's frames allocate next to nothing.

#include "engine/render/render_mesh.h"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace kestrel {

class FrameShapes {
 public:
  // Starts a frame: no shapes. The buffers of as many shapes as the last frame drew are kept for
  // reuse, those of any further ones released, so what is kept is bounded by one frame's meshes.
  void restart() {
    slots_.resize(used_);
    used_ = 0;
  }
  // Lets go of the pictures the shapes share, once they are drawn: a picture decoded for one
  // frame is then freed before the next frame decodes its own, as it was when every frame's
  // shapes were its own.
  void drop_pictures() {
    for (RenderShape& slot : slots_) slot.texture.reset();
  }
  // A shape appended at the end, to be overwritten whole: it may hold an earlier frame's fields.
  RenderShape& next() {
    if (used_ == slots_.size()) slots_.emplace_back();
    return slots_[used_++];
  }
  void push(RenderShape&& shape) { next() = std::move(shape); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  std::span<const RenderShape> shapes() const { return {slots_.data(), used_}; }

 private:
  std::vector<RenderShape> slots_;
  std::size_t used_ = 0;  // the first used_ slots are this frame's shapes
};

}  // namespace kestrel
