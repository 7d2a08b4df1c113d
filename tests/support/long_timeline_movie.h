#pragma once
// A movie whose timeline is long and crowded: `depths` small squares placed in the first frame,
// then in every later frame a few of them placed again where they already are (PlaceObject2
// moves that change nothing), so every frame has display-list entries but the stage keeps one
// state. Its cost to prepare any frame should not depend on how many frames follow it.

#include <cstdint>

#include "swf/reader.h"

namespace kestrel::test {

swf::Bytes long_timeline_movie(std::uint16_t depths, std::uint16_t frames);

}  // namespace kestrel::test
