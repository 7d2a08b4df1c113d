#pragma once
// An HTTP server on the loopback address for what the web view loads only over HTTP: its media
// elements play http(s), file, data and blob addresses, never one of the program's own schemes.
// Requests are answered by a scheme handler, and only under a secret path prefix made for each
// server, so that no other program or page on the machine reaches its files. A file answer is
// streamed from the open file as the client reads it (the reads run on GIO's worker threads), so
// a large file is neither held whole nor read on the main thread.
//
// Any local process can connect without the secret, so what a client can hold is bounded: at most
// LoopbackLimits::max_connections connections are open at once (a newcomer at the bound takes
// the place of the oldest one that has not sent its request yet, else it is closed at once), a
// connection that has not sent its whole request head within the idle time-out is closed, and a
// failed accept (the process out of descriptors) is tried again shortly, never given up. Only GET
// and HEAD are answered (and a CORS preflight, which gets no body), only for the Host
// "127.0.0.1:<port>", with the path handed on exactly as sent. One request per connection.
//
// Runs on the main loop: start() it on the main thread, before desktop::run_loop().

#include "platform/desktop/web_window.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace kestrel::desktop {

struct LoopbackLimits {
  std::size_t max_connections = 32;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(10)};
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. Deferred answers are not supported (500).
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(SchemeHandler handler,
                                                                           LoopbackLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>/<secret>": a request for base() + "/<path>" reaches the handler with
  // the path "/<path>", still percent-encoded as it was sent.
  const std::string& base() const { return base_; }

  struct Impl;

 private:
  explicit LoopbackServer(std::shared_ptr<Impl> impl, std::string base);
  // Shared with the asynchronous operations under way, which hold it weakly.
  std::shared_ptr<Impl> impl_;
  std::string base_;
};

}  // namespace kestrel::desktop
