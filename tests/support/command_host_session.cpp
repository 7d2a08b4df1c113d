/*
 * Talks to a child process in JSON lines over its stdin and stdout, prepares a private home
 * directory with settings for a host, and looks up processes in /proc. Requests carry an id; a
 * reader thread files each output line under its id or as a stray, and callers wait for the id
 * they sent. The answers, the strays and the ended flag are shared between the threads under one
 * mutex.
 */
#include "support/command_host_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrel::test {

namespace fs = std::filesystem;
using nlohmann::json;

CommandHostSession::CommandHostSession(const fs::path& program) {
  auto child = platform::spawn({.program = program.string(),
                                .args = {},
                                .stdin_mode = platform::Stdio::Pipe,
                                .stdout_mode = platform::Stdio::Pipe});
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    // With no reader thread to set it, the flag is set here, so answer() fails at once instead of
    // waiting out its limit.
    ended_ = true;
    return;
  }
  child_ = std::move(*child);
  pid_ = child_->id();
  in_ = child_->take_stdin();
  reader_ = std::thread([this, out = child_->take_stdout()]() mutable { read_answers(std::move(out)); });
}

CommandHostSession::~CommandHostSession() {
  (void)finish();
  // A std::thread destroyed while joinable terminates the program. finish() comes first because it
  // closes the child's stdin, and the reader stops only when stdout ends or a read fails.
  if (reader_.joinable()) reader_.join();
}

void CommandHostSession::read_answers(platform::PipeReader out) {
  std::string pending;
  std::byte buffer[65536];
  for (;;) {
    auto n = out.read(buffer);
    if (!n || *n == 0) break;
    // A read can end in the middle of a line, so the unfinished tail stays in `pending` for the
    // next chunk: after "A\nB" the loop takes A and keeps B.
    pending.append(reinterpret_cast<const char*>(buffer), *n);
    std::lock_guard lock(mutex_);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      // Without exceptions, bad JSON yields a discarded value that is not an object, so the line
      // lands among the strays.
      json answer = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (answer.is_object() && answer.contains("id") && answer["id"].is_number_integer()) {
        const int id = answer["id"].get<int>();
        answers_[id] = std::move(answer);
      } else {
        stray_.push_back(line);
      }
    }
    arrived_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Text without a closing newline counts as stray, even if it would parse as an answer.
  if (!pending.empty()) stray_.push_back(pending);
  ended_ = true;
  arrived_.notify_all();
}

int CommandHostSession::send(std::string_view cmd, const json& args) {
  const int id = next_id_++;
  json request = {{"id", id}, {"cmd", cmd}};
  if (!args.is_null()) request["args"] = args;
  const std::string line = request.dump() + "\n";
  if (!in_.is_open() || !in_.write_all(line)) ADD_FAILURE() << "command_host took no request " << line;
  return id;
}

json CommandHostSession::answer(int id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Waking on ended_ spares waiters the full limit once the output is over. The map is still
  // searched afterwards, so an answer that arrived before the end is returned.
  const bool got = arrived_.wait_for(lock, limit, [&] { return answers_.contains(id) || ended_; });
  auto it = answers_.find(id);
  if (!got || it == answers_.end()) {
    ADD_FAILURE() << "no answer to request " << id << (ended_ ? " (command_host has ended)" : " in time");
    return nullptr;
  }
  json out = std::move(it->second);
  // Each answer can be collected once; asking again for the same id fails.
  answers_.erase(it);
  return out;
}

json CommandHostSession::value(std::string_view cmd, const json& args) {
  json a = call(cmd, args);
  // The object check must come first, since json::value() throws on other types, including the
  // null that stands for no answer.
  if (!a.is_object() || a.value("ok", false) != true) {
    ADD_FAILURE() << cmd << " " << args.dump() << " answered " << a.dump();
    return nullptr;
  }
  return a["value"];
}

// Closing stdin gives the child end of input before the wait. An empty result means there was no
// child, the wait failed or the limit passed.
std::optional<platform::ExitStatus> CommandHostSession::finish(std::chrono::milliseconds limit) {
  in_.close();
  if (!child_) return std::nullopt;
  auto out = child_->wait_with_output(limit);
  if (!out || out->timed_out) return std::nullopt;
  return out->status;
}

std::vector<std::string> CommandHostSession::stray_lines() {
  // The reader may still be appending, so the list is copied under the lock.
  std::lock_guard lock(mutex_);
  return stray_;
}

HostHome::HostHome(AppSettings settings) : settings_(std::move(settings)) {
  env_.set("HOME", dir_.path().string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "cfg").string());
  env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
  fs::create_directories(temp());
  env_.set("TMPDIR", temp().string());
  if (settings_.output_dir.empty()) settings_.output_dir = dir_.path() / "out";
  if (auto saved = settings_.save(); !saved) ADD_FAILURE() << "cannot write the settings: " << saved.error().display();
}

namespace {

// The command name and the parent of a process from /proc/<pid>/stat ("pid (comm) S ppid …");
// the name sits in parentheses and may itself hold blanks or parentheses.
struct StatLine {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
};

// Searching for the last ')' keeps odd names whole: "42 (a) b) S 7" gives comm "a) b", state S and
// ppid 7. A process that has gone leaves no text to read, hence no parentheses and an empty
// result.
std::optional<StatLine> read_stat(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> line.state >> line.ppid;
  if (!rest) return std::nullopt;
  return line;
}

}  // namespace

std::vector<std::uint32_t> children_of(std::uint32_t parent, std::string_view name) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // /proc also holds entries such as "meminfo"; only all-digit names are processes, and stoul
    // below relies on that.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_stat(entry.path() / "stat");
    // An empty name accepts any child. Linux cuts comm to 15 characters, so a longer program name
    // must be passed in its cut form.
    if (stat && stat->ppid == parent && (name.empty() || stat->comm == name) && stat->state != 'Z')
      out.push_back(static_cast<std::uint32_t>(std::stoul(pid)));
  }
  return out;
}

bool process_alive(std::uint32_t pid) {
  auto stat = read_stat(fs::path("/proc") / std::to_string(pid) / "stat");
  // A zombie keeps its stat entry until its parent reaps it, so finding the entry is not enough.
  return stat && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace kestrel::test
