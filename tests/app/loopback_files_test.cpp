// The loopback server that gives the page's media elements the files of the preview folder, with
// the window's own handler for local files, against local clients that hold no secret or send
// what the page never sends.

#include "app/main_window.h"
#include "base/log.h"
#include "platform/desktop/loopback_server.h"
#include "support/env.h"
#include "support/paths.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs this thread's main loop, which serves, until `work` (run on a thread of its own, as a
// client) is done, and answers what it answered.
template <class Work>
auto while_serving(Work work) {
  auto done = std::async(std::launch::async, std::move(work));
  // Wakes the loop now and then, so that the end of `work` is seen.
  const guint tick = g_timeout_add(
      1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (done.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  g_source_remove(tick);
  return done.get();
}

// Runs the main loop for a while: the server handles what is waiting.
void serve_for(std::chrono::milliseconds span) {
  while_serving([span] { std::this_thread::sleep_for(span); });
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes the connection (at most 10 s).
std::string read_to_end(int fd) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return text + "<no end>";
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends `request` on an open connection and answers the whole answer.
std::string ask_on(int fd, const std::string& request) {
  if (fd < 0) return "<no connection>";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return "<not sent>";
  }
  return read_to_end(fd);
}

std::string ask(int port, const std::string& request) {
  const int fd = connect_to(port);
  std::string answer = ask_on(fd, request);
  if (fd >= 0) ::close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The page's file-URL conversion: the whole path as one component, as encodeURIComponent does.
std::string encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

desktop::SchemeHandler local_files_handler() {
  for (auto& [scheme, handler] : main_window_options().extra_schemes) {
    if (scheme == kAssetScheme) return handler;
  }
  return {};
}

// A user whose preview folder holds a.wav, "x%41.wav" and "xA.wav", with a file outside it, and
// the window's loopback server for them.
class LoopbackFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.user_in(dir_.path());
    preview_ = dir_.path() / "data" / "kestrel" / "preview";
    test::write_text(preview_ / "a.wav", "sound");
    test::write_text(preview_ / "x%41.wav", "percent");
    test::write_text(preview_ / "xA.wav", "decoded twice");
    test::write_text(dir_.path() / "outside.txt", "not for the page");
  }

  // The operations the server's end cancelled finish on the loop, releasing what they hold.
  void TearDown() override {
    server_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void start(desktop::LoopbackLimits limits = {}) {
    auto started = desktop::LoopbackServer::start(local_files_handler(), limits);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    const std::string& base = server_->base();  // http://127.0.0.1:<port>/<secret>
    const auto port_at = base.find(':', 5) + 1;
    const auto secret_at = base.find('/', port_at);
    port_ = std::stoi(base.substr(port_at, secret_at - port_at));
    secret_path_ = base.substr(secret_at) + "/";
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string get(const std::string& target) const {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host());
  }
  std::string file_target(const std::string& name) const {
    return secret_path_ + encode_component((preview_ / name).string());
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  fs::path preview_;
  std::unique_ptr<desktop::LoopbackServer> server_;
  int port_ = 0;
  std::string secret_path_;  // "/<secret>/"
};

// Regression: POST, PUT, DELETE and TRACE got the file, a request for any Host was answered,
// "x%2541.wav" was served as "xA.wav" (its path decoded twice), and a "../" path got the HTTP
// library's bare 400 instead of the scope's refusal. Only GET and HEAD of the server's own host
// get a file, its path decoded once, and "../" is the scope's 403 with its log line.
TEST_F(LoopbackFiles, OnlyGetAndHeadOfItsOwnHostGetAFileDecodedOnce) {
  start();
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
    std::string logged;  // a warning the refusal logs, if any
  };
  const std::string a = file_target("a.wav");
  const std::string outside = secret_path_ + encode_component((preview_ / ".." / ".." / ".." / "outside.txt").string());
  const std::vector<Row> rows = {
      {"GET", get(a), 200, "sound", ""},
      {"HEAD", fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n", a, host()), 200, "", ""},
      {"POST", fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", a, host()), 405, "", ""},
      {"PUT", fmt::format("PUT {} HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", a, host()), 405, "", ""},
      {"DELETE", fmt::format("DELETE {} HTTP/1.1\r\nHost: {}\r\n\r\n", a, host()), 405, "", ""},
      {"TRACE", fmt::format("TRACE {} HTTP/1.1\r\nHost: {}\r\n\r\n", a, host()), 405, "", ""},
      {"OPTIONS that is no preflight", fmt::format("OPTIONS {} HTTP/1.1\r\nHost: {}\r\n\r\n", a, host()), 405, "", ""},
      {"another host name", fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", a, port_), 421, "", ""},
      {"a host name rebound to this address", fmt::format("GET {} HTTP/1.1\r\nHost: attacker.example\r\n\r\n", a), 421,
       "", ""},
      {"no host", fmt::format("GET {} HTTP/1.0\r\n\r\n", a), 421, "", ""},
      {"a percent sign in the file's name", get(file_target("x%41.wav")), 200, "percent", ""},
      {"../ as it stands", get(secret_path_ + "../../outside.txt"), 403, "",
       "Asset request refused: ../../outside.txt"},
      {"../ encoded as the page encodes", get(outside), 403, "",
       "Asset request refused: " + outside.substr(secret_path_.size())},
      {"no secret", get("/" + encode_component((preview_ / "a.wav").string())), 404, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture logs;
    const std::string answer = while_serving([&] { return ask(port_, row.request); });
    EXPECT_EQ(status_of(answer), row.status) << answer;
    EXPECT_EQ(body_of(answer), row.body) << answer;
    if (!row.logged.empty()) {
      EXPECT_EQ(logs.count(log::Level::Warn, row.logged), 1u);
    }
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Raises this process's descriptor limit for the test's own clients, and restores it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(std::max(wanted, saved_.rlim_cur), saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Regression: any local process could open 1 000 idle connections, no secret needed; they used
// up the window's 1 024 descriptors, and once they closed the server never accepted again. The
// server holds at most its bound of them, and answers the page all along and afterwards.
TEST_F(LoopbackFiles, ThousandsOfIdleConnectionsNeitherExhaustNorStopTheServer) {
  constexpr std::size_t kIdle = 1100;
  const DescriptorLimit limit(4 * kIdle);
  const desktop::LoopbackLimits limits;
  start(limits);
  const std::size_t before = open_descriptors();
  std::vector<int> idle;
  const std::string answer = while_serving([&] {
    for (std::size_t i = 0; i < kIdle; ++i) {
      const int fd = connect_to(port_);
      if (fd < 0) break;
      idle.push_back(fd);
    }
    return ask(port_, get(file_target("a.wav")));
  });
  ASSERT_EQ(idle.size(), kIdle);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), "sound");
  // The clients' own descriptors aside, the server holds no more than its bound.
  const std::size_t held = open_descriptors() - before - idle.size();
  EXPECT_LE(held, limits.max_connections) << "descriptors held by the server";

  for (int fd : idle) ::close(fd);
  serve_for(100ms);
  const std::string after = while_serving([&] { return ask(port_, get(file_target("a.wav"))); });
  EXPECT_EQ(status_of(after), 200) << after;
}

// A connection that sends no whole request head in time is closed by the server, whether it
// sent nothing or part of a head.
TEST_F(LoopbackFiles, AConnectionWithoutARequestIsClosedAfterTheIdleTime) {
  start({.max_connections = 32, .idle_timeout = 200ms});
  for (const std::string& sent : {std::string(), fmt::format("GET {} HTTP/1.1\r\nHost: ", file_target("a.wav"))}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "part of a head");
    const std::string answer = while_serving([&] {
      const int fd = connect_to(port_);
      if (!sent.empty()) (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      std::string seen = read_to_end(fd);  // ends when the server closes
      ::close(fd);
      return seen;
    });
    EXPECT_EQ(answer, "");
  }
}

// Regression: after a failed accept (the process out of descriptors) the server never accepted
// again. Clients that wait while no descriptor is free are answered once there are.
TEST_F(LoopbackFiles, AFailedAcceptDoesNotStopTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to test memory, so with every descriptor taken they
  // report objects that are sound as broken.
  GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
  start();
  log::Capture logs;
  const int waiting = connect_to(port_);
  ASSERT_GE(waiting, 0);
  {
    // No descriptor is left: the accept of the waiting client fails.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, open_descriptors() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    // Iterated on this thread only: a thread of its own would need descriptors of its own.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_GE(logs.count(log::Level::Warn, "The loopback server could not accept a connection"), 1u);
  const std::string answer = while_serving([&] { return ask_on(waiting, get(file_target("a.wav"))); });
  ::close(waiting);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_EQ(body_of(answer), "sound");
}

}  // namespace
}  // namespace kestrel::app
