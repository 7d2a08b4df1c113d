#pragma once
// Device fonts: edit text whose font the movie does not embed with outlines is drawn in the
// system font that best matches the font's name. The font is found through fontconfig and its
// outlines turned into glyphs like an embedded font's, once per movie, for the characters the
// movie's fields show.

#include "engine/movie/swf_movie.h"
#include "engine/render/text_layout.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace kestrel {

// What a field asks of the system: a family fontconfig understands ("sans-serif", "serif",
// "monospace" or a font's own name) and a style.
struct DeviceFontRequest {
  std::string family;
  bool bold = false;
  bool italic = false;
  bool operator==(const DeviceFontRequest&) const = default;
  // The key under which the layout keeps the font made for it.
  std::string key() const;
};

// The system font an edit text is drawn in, or none when the movie embeds its font with
// outlines. A field needs one when it names no font, names one the movie does not hold, names
// one without outlines (a device font, as authoring tools write it) or one of the generic names
// _sans, _serif and _typewriter. A field that names no font at all asks for a serif face.
std::optional<DeviceFontRequest> device_font_request(const Character::Text& text,
                                                     const std::unordered_map<std::uint16_t, Character>& dictionary);

// The best matching system font for `request` that has a glyph for every character of `chars`
// (else the best match), with the glyphs of those characters; none when the system has no
// scalable font. Its metrics are in the layout's 1024-unit em square; outlines are kept 20 times
// finer, as DefineFont3 keeps them.
std::optional<FontData> load_device_font(const DeviceFontRequest& request, const std::u32string& chars);

}  // namespace kestrel
