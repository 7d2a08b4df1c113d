#include "app/embedded_assets.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace kestrel::app {
// A copy of tests/app/fixture_ui compiled in the way ui/ is (see tests/CMakeLists.txt).
std::span<const EmbeddedFile> fixture_ui_assets();

namespace {

namespace fs = std::filesystem;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Every file below `folder` is embedded under "/" + its relative path, byte for byte, and
// nothing else is.
void expect_same_files(std::span<const EmbeddedFile> files, const fs::path& folder) {
  std::set<std::string> on_disk, embedded;
  if (fs::exists(folder)) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string key = "/" + fs::relative(e.path(), folder).generic_string();
      if (key.find("/.") != std::string::npos || key.find("/node_modules/") != std::string::npos) continue;
      on_disk.insert(key);
      SCOPED_TRACE(key);
      auto asset = find_asset(files, key);
      ASSERT_TRUE(asset);
      EXPECT_EQ(text_of(asset->bytes), test::read_text(e.path()));
    }
  }
  for (const auto& f : files) embedded.insert(std::string(f.key));
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedAssets, FilesAreServedByteForByteWithTheirContentTypes) {
  const fs::path fixture = fs::path(KESTREL_TEST_SOURCE_DIR) / "app" / "fixture_ui";
  // The fixture holds what must survive: CR LF line ends, NUL and 0xFF bytes, an empty file.
  ASSERT_NE(test::read_text(fixture / "app.js").find("\r\n"), std::string::npos);
  expect_same_files(fixture_ui_assets(), fixture);
  expect_same_files(ui_assets(), KESTREL_UI_DIR);

  struct Row {
    const char* key;
    const char* type;
  };
  for (const Row& row :
       {Row{"/index.html", "text/html"}, Row{"/app.js", "text/javascript"}, Row{"/i18n.js", "text/javascript"},
        Row{"/styles.css", "text/css"}, Row{"/icon.ico", "image/vnd.microsoft.icon"},
        Row{"/sub/empty.txt", "application/octet-stream"}}) {
    SCOPED_TRACE(row.key);
    auto asset = find_asset(fixture_ui_assets(), row.key);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, row.type);
  }
  for (const char* absent : {"index.html", "/INDEX.HTML", "/index.htm", "/sub", "/", ""}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(find_asset(fixture_ui_assets(), absent));
  }
  EXPECT_EQ(content_type_for("/preview/preview_audio.wav"), "audio/wav");
  EXPECT_EQ(content_type_for("/.js"), "application/octet-stream");
}

TEST(ScriptHash, LineEndsAreNormalisedBeforeHashing) {
  // SHA-256 of the empty text, in standard base64 with padding.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string lf = script_hash("a\nb\n\nc");
  EXPECT_EQ(lf.size(), 53u);
  EXPECT_EQ(script_hash("a\r\nb\r\n\r\nc"), lf);
  EXPECT_EQ(script_hash("a\rb\r\rc"), lf);
  EXPECT_EQ(script_hash("a\r\nb\r\rc"), lf);
  EXPECT_NE(script_hash("a\n\nb\n\nc"), lf);  // CR LF is one line end, not two

  auto crlf = find_asset(fixture_ui_assets(), "/app.js");
  auto plain = find_asset(fixture_ui_assets(), "/i18n.js");
  ASSERT_TRUE(crlf && plain);
  EXPECT_EQ(script_hash(text_of(crlf->bytes)), script_hash(text_of(plain->bytes)));
}

}  // namespace
}  // namespace kestrel::app
