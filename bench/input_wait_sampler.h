#pragma once
// How much of its time an FFmpeg child spends waiting for its input. A thread looks at the main
// thread of this process's child whose arguments read "pipe:0" about every millisecond and sorts
// what it sees: running, asleep in a pipe read (FFmpeg waits for the next bytes of a frame), or
// asleep elsewhere (waiting for its encoder threads or its output). With one piped input FFmpeg
// reads, converts and hands frames to the encoder on that one thread, so the share asleep in the
// read is the share of the encoding that waited for frames. With a second input (the sound) FFmpeg
// reads each input on a thread of its own and the main thread sleeps while none has a packet for
// it; a sample where the main thread sleeps while another thread of FFmpeg is in a pipe read then
// counts as waiting for input. The thread that reads the pipe is found once, by a look at every
// thread, and from then on only it is looked at, so the sampling itself takes little from the run.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kestrel::bench {

class InputWaitSampler {
 public:
  InputWaitSampler() : thread_([this](std::stop_token stop) { run(stop); }) {}
  InputWaitSampler(const InputWaitSampler&) = delete;
  InputWaitSampler& operator=(const InputWaitSampler&) = delete;

  // Stops sampling and returns "N% of M samples waiting for input (R% running, O% other waits)".
  std::string stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    const double total = static_cast<double>(running_ + input_ + other_);
    if (total == 0) return "no samples of FFmpeg";
    char text[160];
    std::snprintf(text, sizeof text, "%.1f%% of %llu samples waiting for input (%.1f%% running, %.1f%% other waits)",
                  100.0 * input_ / total, static_cast<unsigned long long>(total), 100.0 * running_ / total,
                  100.0 * other_ / total);
    return text;
  }

 private:
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The pid of a child of this process reading "pipe:0", or 0.
  pid_t find_piped_child() {
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      fields >> state >> ppid;
      if (ppid != self) continue;
      const std::string args = read_text(entry.path() / "cmdline");
      if (args.find(std::string("pipe:0\0", 7)) != std::string::npos) {
        // A second input (the sound) names a file after its own "-i".
        const std::string input(std::string("\0-i\0", 4));
        const auto first = args.find(input);
        multi_input_ = first != std::string::npos && args.find(input, first + 1) != std::string::npos;
        return static_cast<pid_t>(std::stol(name));
      }
    }
    return 0;
  }

  // Whether a thread's wchan text names the pipe read.
  static bool is_pipe_read(const std::string& wchan) { return wchan.find("pipe_read") != std::string::npos; }

  // Whether the thread of `pid` that reads the pipe sleeps in the read. Until that thread is
  // known, every thread other than the main one is looked at, on every 16th call only, so that
  // the search (a read per thread) costs the run about what the look at one thread does; the one
  // found in the read is kept.
  bool input_thread_in_pipe_read(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    if (reader_ != 0) {
      // A running thread's wchan reads "0"; nothing is read once the thread has ended.
      const std::string wchan = read_text(tasks / std::to_string(reader_) / "wchan");
      if (!wchan.empty()) return is_pipe_read(wchan);
      reader_ = 0;
    }
    if (searches_++ % 16 != 0) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string tid = entry.path().filename().string();
      if (tid == std::to_string(pid) || !is_pipe_read(read_text(entry.path() / "wchan"))) continue;
      reader_ = static_cast<pid_t>(std::stol(tid));
      return true;
    }
    return false;
  }

  void run(std::stop_token stop) {
    pid_t pid = 0;
    while (!stop.stop_requested()) {
      if (pid == 0) {
        reader_ = 0;
        pid = find_piped_child();
        if (pid == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
      }
      const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
      const std::string stat = read_text(task / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) {
        pid = 0;  // gone
        continue;
      }
      const char state = stat[close + 2];
      if (state == 'R') {
        ++running_;
      } else if (state == 'S' || state == 'D') {
        if (is_pipe_read(read_text(task / "wchan")) || (multi_input_ && input_thread_in_pipe_read(pid))) {
          ++input_;
        } else {
          ++other_;
        }
      } else if (state == 'Z' || state == 'X') {
        pid = 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t running_ = 0, input_ = 0, other_ = 0;  // written by the thread, read after join
  bool multi_input_ = false;                           // the sampled FFmpeg has a second input; written by the thread
  pid_t reader_ = 0;  // the thread of a two-input FFmpeg that reads the pipe, once found
  std::uint64_t searches_ = 0;
  std::jthread thread_;  // last: started once the counters exist
};

}  // namespace kestrel::bench
