/*
 * Reads corpus files for tests and reports a failed read or parse through ADD_FAILURE, handing
 * back an empty value so the test can run on to its end. The movie list is built from the
 * manifest, which goes through the JSON reader, so an unreadable manifest is reported there and
 * ends as an empty list.
 */
#include "support/corpus.h"

#include "base/file_bytes.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::test {

namespace {

std::filesystem::path in_corpus(const std::filesystem::path& path) {
  return path.is_absolute() ? path : corpus_dir() / path;
}

}  // namespace

std::vector<std::uint8_t> corpus_file(const std::filesystem::path& path) {
  const std::filesystem::path full = in_corpus(path);
  auto bytes = read_file_bytes(full);
  if (!bytes) {
    ADD_FAILURE() << "corpus file " << full << " cannot be read: " << bytes.error().message();
    return {};
  }
  return std::move(*bytes);
}

nlohmann::json corpus_json(const std::filesystem::path& path) {
  const std::filesystem::path full = in_corpus(path);
  auto bytes = read_file_bytes(full);
  if (!bytes) {
    ADD_FAILURE() << "corpus file " << full << " cannot be read: " << bytes.error().message();
    return nullptr;
  }
  // The last argument turns parse exceptions off: bad text comes back as a discarded value, which
  // is distinct from a valid JSON null.
  auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "corpus file " << full << " is not JSON";
    return nullptr;
  }
  return parsed;
}

nlohmann::json corpus_manifest() {
  nlohmann::json manifest = corpus_json("MANIFEST.json");
  if (manifest.is_array()) return manifest;
  // corpus_json gives null after reporting a failure itself, so null is not reported a second time
  // here.
  if (!manifest.is_null()) ADD_FAILURE() << "corpus manifest " << (corpus_dir() / "MANIFEST.json") << " is not a list";
  return nlohmann::json::array();
}

bool has_note(const nlohmann::json& entry, std::string_view prefix) {
  // An entry without notes counts as having an empty list, and notes that are not strings are
  // passed over.
  for (const auto& note : entry.value("notes", nlohmann::json::array())) {
    if (note.is_string() && note.get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> corpus_movies() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path dir = corpus_dir();
  // at() and get() throw on an entry without a text path, so a malformed entry is not silently
  // dropped.
  for (const auto& entry : corpus_manifest()) files.push_back(dir / entry.at("path").get<std::string>());
  return files;
}

}  // namespace kestrel::test
