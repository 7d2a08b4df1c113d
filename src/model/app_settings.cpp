#include "model/app_settings.h"

#include "platform/folders.h"

namespace kestrel {

AppSettings AppSettings::defaults() {
  std::filesystem::path base = ".";
  if (auto videos = platform::videos_dir()) {
    base = *videos;
  } else if (auto documents = platform::documents_dir()) {
    base = *documents;
  }
  AppSettings s;
  s.output_dir = base / "TarnwickSWFConverter";
  return s;
}

std::optional<std::filesystem::path> settings_path() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kestrel" / "kestrel.json";
}

}  // namespace kestrel
