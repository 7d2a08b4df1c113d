// The system's font files through fontconfig.

#include "base/handle.h"
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace kestrel::platform {

std::vector<std::filesystem::path> system_font_files() {
  std::vector<std::filesystem::path> files;
  // A configuration of our own for each call: nothing is shared between threads, and nothing
  // of the library's process-wide configuration is left behind.
  Handle<FcConfig, FcConfigDestroy> config(FcInitLoadConfigAndFonts());
  if (!config) return files;
  Handle<FcPattern, FcPatternDestroy> pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
  if (!pattern) return files;
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Handle<FcFontSet, FcFontSetDestroy> set(FcFontSort(config.get(), pattern.get(), FcTrue, nullptr, &result));
  if (!set) return files;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    FcBool scalable = FcFalse;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    if (FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
    std::filesystem::path path(reinterpret_cast<const char*>(file));
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
  }
  return files;
}

}  // namespace kestrel::platform
