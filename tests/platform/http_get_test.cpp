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

// Which redirects each address rule follows, from a plain http address on the loopback server
// ("/start") to a body that says "arrived". A refused redirect fails at the Fetch stage before
// any body is received.
TEST(HttpGet, EachAddressRuleFollowsOnlyItsRedirects) {
  struct Row {
    const char* name;
    std::string location;  // "{target}" stands for a second loopback server's address, "{port}" for its port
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
      const std::string target_url = target.base_url();
      std::string location = row.location;
      if (auto at = location.find("{target}"); at != std::string::npos) location.replace(at, 8, target_url);
      if (auto at = location.find("{port}"); at != std::string::npos) {
        location.replace(at, 6, target_url.substr(target_url.rfind(':') + 1));
      }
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

}  // namespace
}  // namespace kestrel::platform
