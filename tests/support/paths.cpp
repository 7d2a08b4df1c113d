/*
 * Locates the corpus and programs through environment variables, creates scratch and artefact
 * folders under the build tree, and reads and writes whole files. The corpus check reports a test
 * failure but still returns the path, so callers go on running.
 */
#include "support/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace kestrel::test {

std::filesystem::path corpus_dir() {
  std::filesystem::path dir = KESTREL_CORPUS_DIR;
  // A variable that is set but empty is ignored and the built-in folder stays in use.
  if (const char* env = std::getenv("KESTREL_CORPUS_DIR"); env && *env) dir = env;
  // Absolute, so that a path built from it is never taken for one relative to the corpus.
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(dir, ec); !ec) dir = absolute;
  if (!std::filesystem::is_directory(dir / "swf")) {
    ADD_FAILURE() << "SWF corpus not found at " << dir << " (set KESTREL_CORPUS_DIR)";
  }
  return dir;
}

TempDir::TempDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  // Names of parameterised tests contain slashes, which would otherwise split the folder name into
  // nested folders.
  for (char& c : name)
    if (c == '/') c = '_';
  std::random_device rd;
  auto base = std::filesystem::path(KESTREL_TEST_BINARY_DIR) / "tmp";
  for (;;) {
    path_ = base / (name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(base);
    std::error_code ec;
    // create_directory gives false for a folder that already exists, so a name clash leads to
    // another random number and not to a shared folder.
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored where the other overload would throw out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path artifact_dir() {
  auto dir = std::filesystem::path(KESTREL_TEST_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    auto candidate = dir / name;
    // Empty PATH entries are skipped, so the current folder is not searched through them. The
    // first match wins, as in a shell.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kestrel::test
