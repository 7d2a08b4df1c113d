// swf_inspect COMMAND FILE...: looks into SWF files the way the converter does and prints one
// line of JSON per file.
//
//   movie    the movie document: frames, characters by kind, video streams, frame bitmaps
//   info     the movie info of the header probe, as the commands answer it
//   analyze  the compatibility analysis, as the commands answer it

#include "base/file_bytes.h"
#include "base/overloaded.h"
#include "engine/movie/swf_analyzer.h"
#include "engine/movie/swf_header_probe.h"
#include "engine/movie/swf_movie.h"
#include "model/app_error.h"
#include "model/record_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrel::AppError;
using Json = nlohmann::ordered_json;

// Builds the JSON object for one parsed movie. Keys print in the order they are assigned below,
// because Json is nlohmann's ordered_json; moving an assignment changes the output line.
Json movie_summary(const kestrel::SwfMovie& movie) {
  std::map<std::string, int> kinds;
  for (const auto& [id, c] : movie.characters) {
    // The visitor has no catch-all case, so a new alternative in the character variant stops this
    // from compiling until it gets a name here.
    const char* kind = std::visit(kestrel::Overloaded{
                                      [](const kestrel::Character::Shape&) { return "shape"; },
                                      [](const kestrel::Character::Sprite&) { return "sprite"; },
                                      [](const kestrel::Character::Bitmap&) { return "bitmap"; },
                                      [](const kestrel::Character::Text&) { return "text"; },
                                      [](const kestrel::Character::VideoStream&) { return "video_stream"; },
                                      [](const kestrel::Character::Font&) { return "font"; },
                                      [](const kestrel::Character::Button&) { return "button"; },
                                  },
                                  c.value);
    ++kinds[kind];
  }
  // Only the size of each stream is kept. The std::map makes the list below come out in ascending
  // id order, whatever order the movie holds its streams in.
  std::map<std::uint16_t, std::size_t> streams;
  for (const auto& [id, frames] : movie.video_streams) streams[id] = frames.size();
  Json video = Json::array();
  for (const auto& [id, n] : streams) video.push_back({{"id", id}, {"frames", n}});
  std::size_t present = 0;
  // A null entry is a bitmap that is not there: three entries with one null give frame_bitmaps 3
  // and frame_bitmaps_present 2.
  for (const auto& b : movie.frame_bitmaps) present += b != nullptr;

  Json j;
  j["frames"] = movie.frames.size();
  j["total_frames"] = movie.total_frames;
  // A braced list of numbers becomes a JSON array, so a 640 by 480 stage prints as [640,480].
  j["stage"] = {movie.width, movie.height};
  j["frame_rate"] = movie.frame_rate;
  j["characters"] = movie.characters.size();
  j["characters_by_kind"] = kinds;
  j["video_streams"] = video;
  j["frame_bitmaps"] = movie.frame_bitmaps.size();
  j["frame_bitmaps_present"] = present;
  j["is_video_swf"] = movie.is_video_swf;
  j["background"] = {movie.background.r, movie.background.g, movie.background.b, movie.background.a};
  return j;
}

// Reading and parsing can each fail. Either failure becomes an object with the single key "error",
// so the caller prints a line for the file in every case.
Json movie_command(const char* path) {
  auto bytes = kestrel::read_movie_bytes(path);
  if (!bytes) return {{"error", bytes.error().display()}};
  auto movie = kestrel::read_movie_document(*bytes);
  if (!movie) return {{"error", movie.error().display()}};
  return movie_summary(*movie);
}

Json info_command(const char* path) {
  auto info = kestrel::probe_swf(path);
  if (!info) return {{"error", info.error().display()}};
  // The serializer returns text, which is parsed back so that all commands hand main a Json value
  // to print.
  auto text = kestrel::swf_info_to_json(*info);
  if (!text) return {{"error", text.error()}};
  return Json::parse(*text);
}

Json analyze_command(const char* path) {
  auto report = kestrel::analyze_swf_file(path);
  if (!report) return {{"error", report.error().message()}};
  // The value tree's objects are already in ascending key order; parsing keeps that order.
  return Json::parse(kestrel::analysis_to_value(*report).dump());
}

struct Command {
  std::string_view name;
  Json (*run)(const char* path);
};

// Both the lookup in main and the usage text walk this table, so a new command needs only a row
// here.
constexpr Command kCommands[] = {
    {"movie", movie_command},
    {"info", info_command},
    {"analyze", analyze_command},
};

int usage() {
  std::fputs("usage: swf_inspect COMMAND FILE...\ncommands:", stderr);
  // A string_view need not end in a null byte, so the length is passed explicitly.
  for (const Command& c : kCommands) std::fprintf(stderr, " %.*s", static_cast<int>(c.name.size()), c.name.data());
  std::fputs("\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  for (const Command& c : kCommands) {
    if (c.name != argv[1]) continue;
    // A file that fails prints its error object and the loop goes on; the exit code stays 0, so
    // scripts must look for "error" in the output.
    for (int i = 2; i < argc; ++i) std::puts(c.run(argv[i]).dump().c_str());
    return 0;
  }
  return usage();
}
