/*
 * A background thread polls a listening socket together with an eventfd, reads one request head
 * per connection and writes back the canned reply chosen by its target. The constructor opens both
 * descriptors before it starts the thread; the destructor signals the eventfd, joins the thread
 * and only then closes them. While the thread runs, the recorded heads and the body byte count are
 * what it changes and tests read, so both sit behind the mutex. The last part puts a temporary
 * address on the loopback device through the ip command, for a server to bind to.
 */
#include "support/loopback_server.h"

#include "support/eventually.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kestrel::test {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// Limits each wait for more request bytes, not the whole head: the time starts anew after every
// recv.
constexpr int kIoTimeoutMs = 5000;

int loopback_listener(std::uint16_t& port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr. Since
  // listen has already run by the time the caller gets the descriptor, clients can connect before
  // the serving thread reaches its first poll.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to " + address + " failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return; without it SIGPIPE
    // could end the whole test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

HttpReply reply(std::string body, std::string content_type) {
  HttpReply r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

LoopbackServer::LoopbackServer(std::map<std::string, HttpReply> replies, int max_requests,
                               std::chrono::seconds lifetime, std::string address)
    : replies_(std::move(replies)),
      address_(std::move(address)),
      max_requests_(max_requests),
      deadline_(std::chrono::steady_clock::now() + lifetime) {
  listener_ = loopback_listener(port_, address_);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Nothing reads the eventfd, so after this write it stays readable and cuts short every later
  // poll on it, whether in serve, in a stall or in a drip.
  std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  // The thread still uses both descriptors until it is joined, so they must not be closed earlier.
  thread_.join();
  ::close(listener_);
  ::close(stop_);
}

std::string LoopbackServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::vector<std::string> LoopbackServer::request_heads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

bool LoopbackServer::wait_for_request(std::chrono::milliseconds limit) {
  return eventually([&] { return !request_heads().empty(); }, limit);
}

std::size_t LoopbackServer::body_bytes_sent() {
  std::lock_guard lock(mutex_);
  return body_bytes_sent_;
}

void LoopbackServer::count_body_bytes(std::size_t n) {
  std::lock_guard lock(mutex_);
  body_bytes_sent_ += n;
}

std::string LoopbackServer::closed_base_url() {
  std::uint16_t port = 0;
  ::close(loopback_listener(port));
  return "http://127.0.0.1:" + std::to_string(port);
}

void LoopbackServer::serve() {
  for (int served = 0; served < max_requests_;) {
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A result of 0 means the lifetime ran out. A stop signal wins even when a connection is
    // waiting as well.
    if (rc <= 0 || fds[1].revents != 0) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
    // Every accepted connection uses up one of max_requests_, even one that sent no complete head;
    // a failed accept does not.
    ++served;
  }
}

void LoopbackServer::answer(int connection) {
  std::string head;
  // A head can arrive in several pieces, so the search runs again over all bytes so far. On
  // reaching kMaxHead the loop ends without the blank line and the request is answered from what
  // was read.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p{connection, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return;
    char buffer[4096];
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before any stall or hang-up, so wait_for_request can succeed while the client is
    // still without its answer.
    heads_.push_back(head);
  }
  // "GET /target HTTP/1.1"
  std::size_t first = head.find(' ');
  // For "GET /a?x=1 HTTP/1.1" first is 3 and second is 10, so the target is the 6 characters from
  // index 4, "/a?x=1".
  std::size_t second = head.find(' ', first + 1);
  std::string target = first == std::string::npos ? "" : head.substr(first + 1, second - first - 1);

  auto it = replies_.find(target);
  HttpReply missing{.status = 404, .reason = "Not Found", .body = "not found"};
  const HttpReply& r = it == replies_.end() ? missing : it->second;
  if (r.hang_up) return;
  // The poll serves as a sleep that the stop event can shorten; its result is ignored, so the
  // reply is sent in either case.
  if (r.stall.count() > 0) {
    pollfd p{stop_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(r.stall.count()));
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (!r.omit_length) out += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (r.drip.count() > 0) {
    constexpr std::size_t kDripBytes = 16;
    if (!send_all(connection, out)) return;
    // A 40-byte body goes out as 16, 16 and 8 bytes, with a pause before each piece, the first
    // included.
    for (std::size_t at = 0; at < r.body.size(); at += kDripBytes) {
      pollfd p{stop_, POLLIN, 0};
      // Zero is the normal case, a pause that ran its full length; anything else is the stop event
      // or an error and abandons the body.
      if (::poll(&p, 1, static_cast<int>(r.drip.count())) != 0) return;
      const std::string_view piece = std::string_view(r.body).substr(at, kDripBytes);
      if (!send_all(connection, piece)) return;
      count_body_bytes(piece.size());
    }
    return;
  }
  out += r.body;
  // Head and body leave in one buffer, so here the count rises once, after all of it was handed to
  // the socket.
  if (send_all(connection, out)) count_body_bytes(r.body.size());
}

namespace {

// Runs `ip` with `arguments`; answers its exit status and what it wrote.
std::pair<int, std::string> run_ip(const std::string& arguments) {
  std::string output;
  // Errors are merged into the pipe because the caller looks for "File exists" in the output.
  FILE* pipe = ::popen(("ip " + arguments + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "ip could not be started"};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // This is the raw wait status, so an exit code of 1 comes back as 256; 0 still means success.
  return {::pclose(pipe), output};
}

}  // namespace

DocumentationAddress::DocumentationAddress() {
  // Start at an address that depends on the process, so parallel runs seldom try the same one.
  const int first = static_cast<int>(::getpid() % 254);
  std::string last_error;
  for (int i = 0; i < 254; ++i) {
    // The last number runs from 1 to 254 and wraps: with first at 253 the tries are 254, 1, 2 and
    // so on, leaving out .0 and .255.
    const std::string address = "203.0.113." + std::to_string((first + i) % 254 + 1);
    auto [status, output] = run_ip("addr add " + address + "/32 dev lo");
    if (status == 0) {
      address_ = address;
      return;
    }
    // Another test or test run holds this one.
    if (output.find("File exists") != std::string::npos) continue;
    // Any other error ends the search at once and becomes the reason given in the test failure.
    last_error = output;
    break;
  }
  ADD_FAILURE() << "could not add a documentation address to the loopback device (needs root): " << last_error;
}

DocumentationAddress::~DocumentationAddress() {
  // address_ is set only after a successful add, so an address held by someone else is never
  // removed here.
  if (!address_.empty()) (void)run_ip("addr del " + address_ + "/32 dev lo");
}

}  // namespace kestrel::test
