// The drain thread of a child's captured output pipes.

#pragma once

#include "base/unique_fd.h"
#include "platform/process.h"

#include <string>
#include <system_error>
#include <thread>

namespace kestrel::platform {

// Reads the captured pipes of one child until each reaches its end, or, once stopped, until
// each has nothing more to give right now: a grandchild may keep a pipe open after the child
// itself has been reaped, and that must not hold up the wait. Nothing it does throws: a start
// that fails is its result, and a drain that fails leaves its error in failure().
class Drainer {
 public:
  Drainer(std::string& out_buf, std::string& err_buf) {
    streams_[0].buffer = &out_buf;
    streams_[1].buffer = &err_buf;
  }
  ~Drainer() { stop(); }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // Starts draining `out` and `err` (either may be empty) on a thread of its own. The eventfd
  // or the thread that could not be made is the error; nothing is drained then.
  SysResult<void> start(UniqueFd out, UniqueFd err);

  // Drains what is left without waiting for further data, then ends the thread.
  void stop();

  // What ended the drain before the streams did, once stopped: no memory for what they held, or
  // a wait for them that failed. Empty when every byte reached the buffers.
  std::error_code failure() const { return failure_; }

 private:
  struct Stream {
    UniqueFd fd;
    std::string* buffer = nullptr;
  };

  // Reads until the pipe would block (false) or ends (true, and the pipe is closed).
  static bool drain_available(Stream& s);
  // The drain thread's whole work; the edge of that thread, where an exception becomes its error.
  std::error_code drain();
  std::error_code loop();

  Stream streams_[2];
  UniqueFd stop_;
  std::error_code failure_;  // written by the thread, read after it is joined
  std::thread thread_;
};

}  // namespace kestrel::platform
