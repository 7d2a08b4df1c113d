#pragma once
// FakeFfmpeg: an executable shell script named "ffmpeg" in a test's folder, standing in for
// FFmpeg on failure paths. Each call is answered by the first rule whose text occurs in the
// call's arguments (joined by single spaces), else by the default reply; every call is
// recorded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

struct FakeReply {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  // Seconds to sleep after answering and before exiting (fractions allowed).
  double sleep_secs = 0;
  // Read standard input to its end before answering.
  bool read_stdin = false;
  // Read this many bytes of standard input (and no more) before answering.
  std::optional<std::uint64_t> read_bytes;
  // Write this many zero bytes to the file named by the last argument.
  std::optional<std::uint64_t> output_bytes;
  // End by this signal (after answering) instead of exiting, as a killed FFmpeg does.
  int kill_signal = 0;
};

class FakeFfmpeg {
 public:
  // Writes the script as dir/ffmpeg; with no rules every call exits 0 at once.
  explicit FakeFfmpeg(const std::filesystem::path& dir);

  // Calls whose arguments contain `needle` get `reply` (first matching rule wins).
  FakeFfmpeg& on(std::string needle, FakeReply reply);
  // Calls that match no rule.
  FakeFfmpeg& otherwise(FakeReply reply);
  // Answers "-encoders" with a listing table that names these encoders (plus libx264).
  FakeFfmpeg& listing(const std::vector<std::string>& encoders);

  const std::filesystem::path& path() const { return path_; }
  // The calls so far, oldest first, each its arguments joined by single spaces.
  std::vector<std::string> calls() const;
  // The calls whose arguments contain `needle`.
  std::vector<std::string> calls_with(const std::string& needle) const;
  // The process id of every call so far (a reply that sleeps keeps its id), oldest first.
  std::vector<std::uint32_t> pids() const;

 private:
  void write_script() const;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<std::pair<std::string, FakeReply>> rules_;
  FakeReply default_reply_;
};

}  // namespace kestrel::test
