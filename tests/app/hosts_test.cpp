// The developer hosts, run as children: command_host over its standard streams, ui_host over HTTP.
#include "platform/leftover_files.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/paths.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test starts a developer host as a real child process inside a scratch user folder and
// judges it by what comes back. One test writes a batch of requests to the child's input and reads
// the answers after it has ended; another reads the address the child prints and sends a table of
// raw requests to that port; the last claims the instance lock beside a running host and again
// after its end. The user environment is set in SetUp, before a child is spawned, so that the test
// and the host mean the same folders. Waiting for a host's first line is what tells a test that
// the host is ready.
class Hosts : public ::testing::Test {
 protected:
  void SetUp() override { env_.user_in(dir_.path()); }
  // Declared before env_ and so destroyed after it: the folder outlasts the environment that
  // points into it.
  test::TempDir dir_;
  test::ScopedEnv env_;
};

TEST_F(Hosts, CommandHostAnswersEveryLineByIdAndEndsWithItsInput) {
  auto child = platform::spawn({.program = KESTREL_COMMAND_HOST,
                                .args = {},
                                .stdin_mode = platform::Stdio::Pipe,
                                .stdout_mode = platform::Stdio::Capture});
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  // The line feeds stand in ordinary literals because inside a raw string \n would be two
  // characters. The batch mixes a number and a string as id, an empty line, a request without a
  // command and a line that is not JSON.
  ASSERT_TRUE(in.write_all(R"({"id":1,"cmd":"get_output_formats"})"
                           "\n"
                           R"({"id":"two","cmd":"get_setting"})"
                           "\n\n"
                           R"({"id":3,"cmd":"save_settings","args":{"settings":[]}})"
                           "\n"
                           R"({"id":4})"
                           "\n"
                           "not json\n"));
  // The end of its input is what ends the host; with the pipe left open the wait below would run
  // into its time limit.
  in.close();
  auto out = child->wait_with_output(std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code(), 0);
  // Keyed by the id as JSON text, so the order of the answers does not matter. A string id keeps
  // its quotes: "two" is found under "\"two\"", while 1 is found under "1".
  std::map<std::string, json> answers;
  std::istringstream lines(out->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    auto answer = json::parse(line);
    answers[answer["id"].dump()] = answer;
  }
  // Five different ids are expected: 1, "two", 3, 4 and null. An assertion, because operator[]
  // below would quietly add a missing key.
  ASSERT_EQ(answers.size(), 5u) << out->stdout_bytes;
  EXPECT_EQ(answers["1"]["ok"], true);
  EXPECT_EQ(answers["1"]["value"].size(), 16u);
  // Compared as parsed JSON, so the order of the keys in the host's text is free.
  EXPECT_EQ(answers["\"two\""], json::parse(R"({"id":"two","ok":false,"error":"Command get_setting not found"})"));
  EXPECT_EQ(answers["3"]["ok"], false);
  EXPECT_TRUE(answers["3"]["error"].get<std::string>().starts_with(
      "Invalid argument \"settings\" of command \"save_settings\""));
  EXPECT_EQ(answers["4"], json::parse(R"({"id":4,"ok":false,"error":"Request has no \"cmd\" string"})"));
  // A line that cannot be parsed has no id to give back, so its answer carries null.
  EXPECT_EQ(answers["null"], json::parse(R"({"id":null,"ok":false,"error":"Request is not a JSON object"})"));
}

struct HttpReply {
  // Stays 0 when the connection fails or the reply is too short to hold a status, which no row of
  // the table expects.
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 request on a fresh connection; `headers` are extra lines, each ending in CR LF.
HttpReply http(int port, const std::string& request_line, const std::string& headers, const std::string& body = {}) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  // "Connection: close" makes the server end the connection after its reply, and that end is what
  // stops the receive loop below. The length is sent even for an empty body, as 0.
  std::string text = request_line + "\r\n" + headers +
                     "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // One reply may arrive in several pieces. Both 0 (closed by the server) and -1 (an error) end
  // the loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  // Without a blank line `split` is npos, so the whole text becomes the head and the body stays
  // empty.
  reply.head = all.substr(0, split);
  reply.body = split == std::string::npos ? "" : all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the status is the three characters from index 9.
  if (all.size() > 12) reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

TEST_F(Hosts, UiHostServesItsOriginOnlyAndAnswersThroughTheDispatcher) {
  auto child = platform::spawn({.program = KESTREL_UI_HOST, .args = {}, .stdout_mode = platform::Stdio::Pipe});
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::string first;
  // Read byte by byte, because the host keeps running and a larger read could wait for output that
  // never comes. The bound of 100 stops a host that prints no line feed.
  for (std::byte b; first.size() < 100;) {
    auto n = out.read(std::span(&b, 1));
    if (!n || *n == 0 || static_cast<char>(b) == '\n') break;
    first += static_cast<char>(b);
  }
  ASSERT_TRUE(first.starts_with("http://127.0.0.1:")) << first;
  const int port = std::stoi(first.substr(17));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const fs::path preview = dir_.path() / "data" / "kestrel" / "preview";
  test::write_text(preview / "preview_audio.wav", "RIFF0123");
  // The link's own path lies inside the preview folder while its target lies outside, so a check
  // of the path's text alone would let it through. The preview folder has to exist by now, hence
  // the sound file first.
  fs::create_symlink(dir_.path() / "cfg", preview / "link");
  test::write_text(dir_.path() / "cfg" / "secret.txt", "secret");
  auto asset_url = [](const fs::path& path) {
    std::string e = "/__host/asset?";
    // Only slashes are encoded, which is enough for paths without spaces or other characters that
    // a URL must escape.
    for (char ch : path.string()) e += ch == '/' ? std::string("%2F") : std::string(1, ch);
    return e;
  };
  const std::string audio = asset_url(preview / "preview_audio.wav");

  struct Row {
    const char* what;
    std::string request_line, headers, body;
    int status;
    // A prefix of the expected body; an empty one accepts any body.
    std::string body_start;
  };
  // A command that fails still answers 200 with "ok":false, while a refused request gets a 4xx
  // status and never reaches that envelope. Most refusals differ from an accepted request in one
  // header or in the path. In the range row the file is "RIFF0123", so "bytes=4-" leaves "0123".
  const std::vector<Row> rows = {
      {"host script", "GET /__host/host.js HTTP/1.1", host, "", 200, "// The page's host object"},
      {"command", "POST /__host/invoke/get_output_formats HTTP/1.1", host + origin, "", 200,
       R"({"ok":true,"value":[{"ext":"mp4")"},
      {"unknown command", "POST /__host/invoke/get_jobz HTTP/1.1", host + origin, "{}", 200,
       R"({"ok":false,"error":"Command get_jobz not found"})"},
      {"argument error", "POST /__host/invoke/save_settings HTTP/1.1", host + origin, "[1]", 200,
       R"({"ok":false,"error":"Invalid argument \"settings\")"},
      {"command from another origin", "POST /__host/invoke/get_settings HTTP/1.1",
       host + "Origin: http://evil.example\r\n", "", 403, ""},
      {"command without an origin", "POST /__host/invoke/get_settings HTTP/1.1", host, "", 403, ""},
      {"another host name", "GET /__host/host.js HTTP/1.1", "Host: evil.example:" + std::to_string(port) + "\r\n", "",
       403, ""},
      {"cross-site fetch", "GET /__host/host.js HTTP/1.1", host + "Sec-Fetch-Site: cross-site\r\n", "", 403, ""},
      {"preview command", "POST /__host/invoke/get_preview_frame HTTP/1.1", host + origin, "", 200,
       R"({"ok":false,"error":"SWF runtime error: No SWF loaded for preview"})"},
      {"command by GET", "GET /__host/invoke/get_settings HTTP/1.1", host + origin, "", 405, ""},
      {"preview sound range", "GET " + audio + " HTTP/1.1", host + "Range: bytes=4-\r\n", "", 206, "0123"},
      {"file outside the preview folder", "GET /__host/asset?%2Fetc%2Fpasswd HTTP/1.1", host, "", 403, ""},
      {"link out of the preview folder", "GET " + asset_url(preview / "link" / "secret.txt") + " HTTP/1.1", host, "",
       403, ""},
      {"missing page file", "GET /no-such-file.js HTTP/1.1", host, "", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reply = http(port, row.request_line, row.headers, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.head;
    EXPECT_TRUE(reply.body.starts_with(row.body_start)) << reply.body;
    EXPECT_EQ(reply.head.find("Content-Security-Policy"), std::string::npos);
  }
}

// One line of a child's output, without its line feed.
std::string read_line(platform::PipeReader& out) {
  std::string line;
  for (std::byte b; line.size() < 4096;) {
    auto n = out.read(std::span(&b, 1));
    if (!n || *n == 0 || static_cast<char>(b) == '\n') break;
    line += static_cast<char>(b);
  }
  // Empty when the pipe failed or ended before any byte, which the caller takes as a host that did
  // not start.
  return line;
}

// Regression: the developer hosts that run conversions did not take the program's instance lock,
// so a program started beside them swept their running files. While a host runs, another
// instance's start-up removes nothing; once it has ended, the sweep goes ahead.
TEST_F(Hosts, DeveloperHostsHoldTheInstanceLockWhileTheyRun) {
  const fs::path out = dir_.path() / "TarnwickSWFConverter";  // the default output folder here
  // The name has to be one the sweep removes, or the last expectation of the loop could not hold.
  const fs::path running = out / "_temp_output_0f8fad5b-d9cb-469f-a165-70867728950e.mp4";
  struct Row {
    const char* what;
    platform::Command command;
  };
  const Row rows[] = {
      {"command_host",
       {.program = KESTREL_COMMAND_HOST,
        .args = {},
        .stdin_mode = platform::Stdio::Pipe,
        .stdout_mode = platform::Stdio::Pipe}},
      {"ui_host", {.program = KESTREL_UI_HOST, .args = {}, .stdout_mode = platform::Stdio::Pipe}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto child = platform::spawn(row.command);
    ASSERT_TRUE(child);
    auto out_pipe = child->take_stdout();
    // The host has built its state once it answers (command_host) or names its address (ui_host).
    if (auto* in = child->stdin_pipe()) {
      // The pipe is written but not closed: command_host ends with its input, and it must still be
      // running when the lock is claimed below.
      ASSERT_TRUE(in->write_all(std::string_view(R"({"id":1,"cmd":"get_jobs"})"
                                                 "\n")));
    }
    // Blocks until the host has spoken. Claiming earlier could win the lock before the host has
    // taken it.
    ASSERT_FALSE(read_line(out_pipe).empty());
    // Written once the host is up, so nothing the host does while starting can remove it, and
    // written anew for each row because the previous round's sweep took it away.
    test::write_text(running, "being written");
    {
      // The inner scope gives this claim up before the second one is made.
      const platform::InstanceLock program = platform::claim_instance_and_remove_leftovers(out);
      EXPECT_FALSE(program.alone());
      EXPECT_TRUE(fs::exists(running));
    }
    ASSERT_TRUE(child->kill());
    // The host must be gone, not just signalled, before the next claim, or it could still hold the
    // lock.
    ASSERT_TRUE(child->wait());
    // This claim ends with the loop body, so the next host finds the lock free.
    const platform::InstanceLock program = platform::claim_instance_and_remove_leftovers(out);
    EXPECT_TRUE(program.alone());
    EXPECT_FALSE(fs::exists(running));
  }
}

}  // namespace
}  // namespace kestrel
