// The system's font files through fontconfig.

#include "base/handle.h"
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace kestrel::platform {

std::vector<std::filesystem::path> system_font_files() { return system_font_files("sans-serif", false, false); }

std::vector<std::filesystem::path> system_font_files(const std::string& family, bool bold, bool italic) {
  std::vector<std::filesystem::path> files;
  // A configuration of our own for each call: nothing is shared between threads, and nothing
  // of the library's process-wide configuration is left behind.
  Handle<FcConfig, FcConfigDestroy> config(FcInitLoadConfigAndFonts());
  if (!config) return files;
  // A pattern built field by field: a family name is taken as it is, whatever characters of
  // fontconfig's pattern syntax it holds.
  Handle<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
  if (!pattern) return files;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (bold) FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
  if (italic) FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ITALIC);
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
