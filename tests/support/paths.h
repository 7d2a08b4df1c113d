#pragma once
// Where tests find their outside data and where they may write.

#include <filesystem>
#include <string>

namespace kestrel::test {

// The shared corpus of real SWF files; a test that needs it fails loudly when it is missing.
std::filesystem::path corpus_dir();
// A fresh, empty folder under the build tree for this test, removed when the TempDir goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// The full path of a program found on PATH now (an empty path when there is none), for tests
// that name a program through the settings and then take it off PATH.
std::filesystem::path program_on_path(const std::string& name);
// A whole file as text (empty when it cannot be read).
std::string read_text(const std::filesystem::path& path);
// Writes `text` as the whole file, creating its folder first.
void write_text(const std::filesystem::path& path, const std::string& text);
// Folder for artefacts of failing tests (PNG of a frame, for instance); kept after the run.
std::filesystem::path artifact_dir();

}  // namespace kestrel::test
