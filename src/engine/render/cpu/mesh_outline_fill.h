#pragma once
// The solid-mesh fill for meshes whose triangles are long and thin: instead of walking every
// triangle over every row it spans, the mesh is filled as the one region its triangles cover,
// from its outline. Edges that two triangles share cancel out before the scan, so the cost
// follows the outline's length and the pixels covered, not the rows each sliver spans.
//
// Each covered pixel is written once, by the triangle walk's rule: a pixel is covered when its
// centre lies in the region, an edge's left and top sides counting as inside; so the two fills
// draw the same pixels for any mesh whose triangles do not overlap.

#include "engine/render/render_mesh.h"

#include <cstdint>
#include <span>

namespace kestrel::cpu_raster {

// Rows the triangle walk would visit for the mesh in an image `height` rows tall.
std::uint64_t triangle_row_visits(const RenderShape& shape, std::uint32_t height);

// Fills the region the mesh's triangles cover with one colour (a > 0), each pixel once.
void fill_mesh_outline(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                       const RenderShape& shape, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

}  // namespace kestrel::cpu_raster
