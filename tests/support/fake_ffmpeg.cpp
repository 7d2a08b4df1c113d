/*
 * Generates a shell script that plays ffmpeg and reads back the logs it leaves. A change of the
 * rules rewrites the whole script, with the reply texts in files beside it. When run, the script
 * first logs its arguments and process id, then a case statement picks the branch of the first
 * matching rule. A branch ends the script itself, so the default reply after esac is reached only
 * when no rule matched.
 */
#include "support/fake_ffmpeg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestrel::test {

namespace {

// A shell word that stands for `text` exactly.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string reply_script(const std::filesystem::path& dir, const std::string& id, const FakeReply& r) {
  std::ostringstream s;
  if (r.read_stdin) s << "  cat >/dev/null\n";
  if (r.read_bytes) s << "  head -c " << *r.read_bytes << " >/dev/null\n";
  // The texts travel through files and cat instead of the script's source, so newlines, quotes and
  // percent signs come out unchanged.
  write_file(dir / (id + ".out"), r.stdout_text);
  write_file(dir / (id + ".err"), r.stderr_text);
  s << "  cat " << quoted((dir / (id + ".out")).string()) << "\n";
  s << "  cat " << quoted((dir / (id + ".err")).string()) << " >&2\n";
  if (r.output_bytes) {
    // A for loop without a list walks the script's arguments, and its empty body leaves the final
    // one in $last.
    s << "  for last; do :; done\n";
    s << "  head -c " << *r.output_bytes << " /dev/zero > \"$last\"\n";
  }
  // For a non-zero exit code the shell has to outlive the sleep: exec would replace it, and the
  // call would end with the sleep's own status.
  if (r.sleep_secs > 0) {
    // With nothing left to do the shell becomes the sleep, so killing the fake kills the sleep.
    s << (r.exit_code == 0 ? "  exec sleep " : "  sleep ") << r.sleep_secs << "\n";
  }
  if (r.kill_signal != 0) s << "  kill -" << r.kill_signal << " $$\n";
  s << "  exit " << r.exit_code << "\n";
  return s.str();
}

}  // namespace

FakeFfmpeg::FakeFfmpeg(const std::filesystem::path& dir) : dir_(dir), path_(dir / "ffmpeg") { write_script(); }

FakeFfmpeg& FakeFfmpeg::on(std::string needle, FakeReply reply) {
  rules_.emplace_back(std::move(needle), std::move(reply));
  write_script();
  return *this;
}

FakeFfmpeg& FakeFfmpeg::otherwise(FakeReply reply) {
  default_reply_ = std::move(reply);
  write_script();
  return *this;
}

FakeFfmpeg& FakeFfmpeg::listing(const std::vector<std::string>& encoders) {
  std::string table =
      "Encoders:\n V..... = Video\n A..... = Audio\n ------\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 (codec h264)\n";
  for (const auto& e : encoders) table += " V....D " + e + "           " + e + " encoder\n";
  return on("-encoders", FakeReply{.stdout_text = table});
}

void FakeFfmpeg::write_script() const {
  std::ostringstream s;
  s << "#!/bin/sh\n";
  s << "printf '%s\\n' \"$*\" >> " << quoted((dir_ / "calls.log").string()) << "\n";
  s << "echo $$ >> " << quoted((dir_ / "pids.log").string()) << "\n";
  // The spaces around $* let a needle with outer spaces, such as " -y ", match the first or last
  // argument too.
  s << "case \" $* \" in\n";
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    // Quoting the needle makes its own * and ? plain characters; just the outer stars act as
    // patterns.
    s << "*" << quoted(rules_[i].first) << "*)\n"
      << reply_script(dir_, "rule" + std::to_string(i), rules_[i].second) << "  ;;\n";
  }
  s << "esac\n" << reply_script(dir_, "default", default_reply_);

  // Written beside and renamed over, so a call running meanwhile sees the old or the new script.
  auto temp = dir_ / "ffmpeg.new";
  write_file(temp, s.str());
  // Set before the rename, so that path_ does not name a new script that cannot be run yet.
  std::filesystem::permissions(temp, std::filesystem::perms::owner_all);
  std::filesystem::rename(temp, path_);
}

std::vector<std::string> FakeFfmpeg::calls() const {
  std::vector<std::string> lines;
  // Before the first call there is no log; the stream then fails to open and the list stays empty.
  std::ifstream f(dir_ / "calls.log");
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint32_t> FakeFfmpeg::pids() const {
  std::vector<std::uint32_t> out;
  std::ifstream f(dir_ / "pids.log");
  for (std::uint32_t pid; f >> pid;) out.push_back(pid);
  return out;
}

std::vector<std::string> FakeFfmpeg::calls_with(const std::string& needle) const {
  std::vector<std::string> lines;
  for (auto& line : calls()) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace kestrel::test
