#pragma once
// kTwipsPerPixel: the one scale between the twips every length and position of a movie is stored
// in and the pixels the stage, the renderers and the text layout work in.

namespace kestrel::swf {

inline constexpr int kTwipsPerPixel = 20;

}  // namespace kestrel::swf
