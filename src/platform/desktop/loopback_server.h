#pragma once
// An HTTP server on the loopback address for what the web view loads only over HTTP: its media
// elements play http(s), file, data and blob addresses, never one of the program's own schemes.
// Requests are answered by a scheme handler, and only under a secret path prefix made for each
// server, so that no other program or page on the machine reaches its files. A file answer is
// streamed from the open file as the client reads it (the reads run on GIO's worker threads), so
// a large file is neither held whole nor read on the main thread.
//
// Runs on the main loop: start() it on the main thread, before desktop::run_loop().

#include "platform/desktop/web_window.h"

#include <expected>
#include <memory>
#include <string>

namespace kestrel::desktop {

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. Deferred answers are not supported (500).
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(SchemeHandler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>/<secret>": a request for base() + "/<path>" reaches the handler with
  // the path "/<path>", still percent-encoded.
  const std::string& base() const { return base_; }

  struct Impl;

 private:
  explicit LoopbackServer(std::unique_ptr<Impl> impl, std::string base);
  std::unique_ptr<Impl> impl_;
  std::string base_;
};

}  // namespace kestrel::desktop
