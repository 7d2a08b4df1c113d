#pragma once
// LoopbackServer: a small HTTP/1.1 server for tests, bound to 127.0.0.1 (or to an address the
// test put on the loopback device itself, see DocumentationAddress). It answers each
// request from a table of replies keyed by request target (path and query), 404 for anything
// else, one connection at a time, each closed after its reply. It stops by itself after a bounded
// number of requests or a bounded time, and when it goes away.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::test {

struct HttpReply {
  int status = 200;
  std::string reason = "OK";  // the server's own phrase, sent as it stands
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length sent when it should differ from the body (a body cut short).
  std::optional<std::size_t> declared_length;
  // Closes the connection without any answer.
  bool hang_up = false;
  // Sends no Content-Length: the end of the connection ends the body.
  bool omit_length = false;
  // Waits this long (or until the server stops) before answering: a server that stalls.
  std::chrono::milliseconds stall{0};
  // Sends the head at once and then the body a few bytes at a time with this pause between
  // (until the server stops or the client goes): a server that drips slowly.
  std::chrono::milliseconds drip{0};
};

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, HttpReply> replies, int max_requests = 16,
                          std::chrono::seconds lifetime = std::chrono::seconds(30), std::string address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://ADDRESS:PORT".
  std::string base_url() const;
  // The heads of the requests received so far, in order.
  std::vector<std::string> request_heads();
  // Waits (polling, up to `limit`) until at least one request head has arrived; false if none did.
  bool wait_for_request(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Bytes of reply bodies written to clients so far, over all replies: a test that must act while
  // a body is on its way waits for some of it to have gone.
  std::size_t body_bytes_sent();

  // A loopback address on which nothing listens (a port that was just free).
  static std::string closed_base_url();

 private:
  void serve();
  void answer(int connection);
  void count_body_bytes(std::size_t n);

  std::map<std::string, HttpReply> replies_;
  std::string address_;
  int max_requests_;
  std::chrono::steady_clock::time_point deadline_;
  int listener_ = -1;
  int stop_ = -1;  // eventfd that ends the serving thread
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> heads_;   // guarded by mutex_
  std::size_t body_bytes_sent_ = 0;  // guarded by mutex_
  std::thread thread_;
};

// An IPv4 address of a documentation range (203.0.113.0/24) added to the loopback device for the
// life of the object, standing for a web server: one that no other test or test run holds (an
// address another holds is skipped, so parallel runs never share one). Needs root; a test that
// cannot add one fails, naming why.
class DocumentationAddress {
 public:
  DocumentationAddress();
  ~DocumentationAddress();
  DocumentationAddress(const DocumentationAddress&) = delete;
  DocumentationAddress& operator=(const DocumentationAddress&) = delete;
  // Empty when none could be added.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

// A reply with a status, the server's phrase and a body.
HttpReply reply(std::string body, std::string content_type = "text/plain");

}  // namespace kestrel::test
