/*
 * Runs ffprobe twice, for the first video and the first audio stream, and picks the values out of
 * its key=value text. A stream that does not exist prints no such lines and ends as an empty codec
 * name, whereas a failed run makes the whole answer none.
 */
#include "support/ffprobe.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrel::test {

namespace {

std::optional<std::string> probe(const std::filesystem::path& file, std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error"});
  // This format prints one key=value line per entry without section headers, which is what
  // value_of searches.
  args.insert(args.end(), {"-of", "default=noprint_wrappers=1", file.string()});
  auto out = platform::run(platform::Command{"ffprobe", std::move(args), platform::Stdio::Null,
                                             platform::Stdio::Capture, platform::Stdio::Capture});
  if (!out || !out->status.success()) {
    ADD_FAILURE() << "ffprobe failed on " << file << (out ? ": " + out->stderr_bytes : std::string());
    return std::nullopt;
  }
  return out->stdout_bytes;
}

std::string value_of(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The equals sign belongs to the match, so a key does not match a longer one that starts
    // alike; "width=640" gives "640".
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

std::optional<ProbedMedia> ffprobe(const std::filesystem::path& file) {
  auto video = probe(file, {"-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames"});
  auto audio = probe(file, {"-select_streams", "a:0", "-show_entries", "stream=codec_name"});
  if (!video || !audio) return std::nullopt;
  ProbedMedia media;
  media.video_codec = value_of(*video, "codec_name");
  if (!media.video_codec.empty()) {
    // The leading zero keeps stoul from throwing when the value is missing or not a number: empty
    // text gives 0, and "0640" is still read as decimal 640.
    media.width = static_cast<std::uint32_t>(std::stoul("0" + value_of(*video, "width")));
    media.height = static_cast<std::uint32_t>(std::stoul("0" + value_of(*video, "height")));
    media.video_frames = std::stoull("0" + value_of(*video, "nb_read_frames"));
  }
  media.audio_codec = value_of(*audio, "codec_name");
  return media;
}

}  // namespace kestrel::test
