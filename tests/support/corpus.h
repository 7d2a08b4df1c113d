#pragma once
// The shared corpus of real SWF files: its manifest and its files. Whatever a test asks for must
// be there: a manifest or file that cannot be read fails the calling test with its path and the
// reason, so a missing file is never taken for an empty one.

#include "support/paths.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrel::test {

// The whole file at `path`: a path relative to the corpus folder, or a full one. On a failure,
// the test fails and no bytes come back.
std::vector<std::uint8_t> corpus_file(const std::filesystem::path& path);

// A JSON file of the corpus (an ast.json, a value.json), parsed; on a failure the test fails and
// the value is null.
nlohmann::json corpus_json(const std::filesystem::path& path);

// MANIFEST.json: one entry per movie ("path" relative to the corpus folder, "size", "sig", "tags",
// "notes", ...). On a failure the test fails and the list is empty.
nlohmann::json corpus_manifest();

// Whether one of the entry's notes starts with `prefix` ("not-swf-signature", "tag-overruns-body").
bool has_note(const nlohmann::json& entry, std::string_view prefix);

// Every movie file of the manifest, as a full path.
std::vector<std::filesystem::path> corpus_movies();

}  // namespace kestrel::test
