#include "platform/http_get.h"

#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrel::platform {
namespace {

using test::HttpReply;
using test::LoopbackServer;

HttpReply redirect_to(std::string location) {
  HttpReply r;
  r.status = 302;
  r.reason = "Found";
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// `location` with "{target}" standing for the address of `target` and "{port}" for its port.
std::string pointing_at(std::string location, const LoopbackServer& target) {
  const std::string url = target.base_url();
  if (auto at = location.find("{target}"); at != std::string::npos) location.replace(at, 8, url);
  if (auto at = location.find("{port}"); at != std::string::npos)
    location.replace(at, 6, url.substr(url.rfind(':') + 1));
  return location;
}

// Which redirects each address rule follows, from a plain http address on the loopback server
// ("/start") to a body that says "arrived". A refused redirect fails at the Fetch stage before
// any body is received.
TEST(HttpGet, EachAddressRuleFollowsOnlyItsRedirects) {
  struct Row {
    const char* name;
    std::string location;  // as in pointing_at
    bool secure_or_loopback;
    bool web;
  };
  const Row rows[] = {
      {"a path on the same server", "/next", true, true},
      {"plain http to another loopback server", "{target}/next", true, true},
      {"plain http to a host name", "http://localhost:{port}/next", false, true},
      {"a file", "file:///etc/passwd", false, false},
      {"ftp", "ftp://127.0.0.1/next", false, false},
      {"a redirect loop", "/start", false, false},
  };
  for (const Row& row : rows) {
    for (AddressRule rule : {AddressRule::SecureOrLoopback, AddressRule::Web}) {
      const bool follows = rule == AddressRule::Web ? row.web : row.secure_or_loopback;
      SCOPED_TRACE(std::string(row.name) + (rule == AddressRule::Web ? ", web" : ", secure or loopback"));
      LoopbackServer target({{"/next", test::reply("arrived")}});
      const std::string location = pointing_at(row.location, target);
      LoopbackServer server({{"/start", redirect_to(location)}, {"/next", test::reply("arrived")}}, 32);

      std::string body;
      const auto got = http_get(server.base_url() + "/start", {.timeout = std::chrono::seconds(10), .addresses = rule},
                                [&](std::string_view chunk) {
                                  body += chunk;
                                  return true;
                                });
      if (follows) {
        EXPECT_TRUE(got) << got.error().description();
        EXPECT_EQ(body, "arrived");
      } else {
        ASSERT_FALSE(got) << "followed to " << location;
        EXPECT_EQ(got.error().stage, HttpStage::Fetch) << got.error().description();
        EXPECT_EQ(body, "");
      }
    }
  }
}

TEST(HttpGet, LocalNetworkAddressesAreTheMachinesAndItsNetworks) {
  struct Row {
    const char* ip;
    bool local;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"0.0.0.0", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.128.0.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd12:3456::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_local_network_address(row.ip), row.local) << row.ip;
}

// Regression: a web server could redirect the web rule's request to the user's own machine, and
// the answer from there was taken. A web server on a documentation address stands for the web:
// its redirect into the local network is refused before any request is sent there, whether it
// names the address or a host name that resolves to it; a redirect within the web is followed.
TEST(HttpGet, TheWebRuleRefusesARedirectFromTheWebIntoTheLocalNetwork) {
  test::DocumentationAddress web;
  ASSERT_FALSE(web.address().empty());
  struct Row {
    const char* name;
    std::string location;  // as in pointing_at, the target being a server of the machine
    bool follows;
  };
  const Row rows[] = {
      {"to a loopback address", "{target}/next", false},
      {"to a host name on the loopback address", "http://localhost:{port}/next", false},
      {"to the web server itself", "/next", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer local({{"/next", test::reply("from the machine")}});
    const std::string location = pointing_at(row.location, local);
    LoopbackServer server({{"/start", redirect_to(location)}, {"/next", test::reply("from the web")}}, 16,
                          std::chrono::seconds(30), web.address());
    std::string body;
    const auto got =
        http_get(server.base_url() + "/start", {.timeout = std::chrono::seconds(10), .addresses = AddressRule::Web},
                 [&](std::string_view chunk) {
                   body += chunk;
                   return true;
                 });
    if (row.follows) {
      EXPECT_TRUE(got) << got.error().description();
      EXPECT_EQ(body, "from the web");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage, HttpStage::Fetch);
      EXPECT_TRUE(got.error().summary.starts_with("redirect refused: ")) << got.error().description();
      EXPECT_EQ(body, "");
      EXPECT_TRUE(local.request_heads().empty()) << "a request reached the machine";
    }
  }
}

}  // namespace
}  // namespace kestrel::platform
