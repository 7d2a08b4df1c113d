#pragma once
// A blocking HTTP GET: TLS with certificate verification, one time-out for the whole request
// (redirects included), and the body handed to a receiver chunk by chunk. Which addresses a
// request may start at and be redirected to is the caller's AddressRule.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestrel::platform {

enum class AddressRule {
  // https, or plain http to a loopback IP address (the tests' local server), at the start and
  // after every redirect. Redirects are followed here, each address checked before it is asked;
  // loopback addresses are reached without a proxy from the environment. Any final head outside
  // 200 to 299 stops the transfer before its body.
  SecureOrLoopback,
  // http or https to any host, at the start and after every redirect. Redirects are followed by
  // the HTTP library (at most 10), which refuses every other scheme itself. A redirect from a web
  // address into the local network (is_local_network_address) is refused: the address each
  // request actually connects to is checked, so a host name cannot lead around the rule. The
  // address given is fetched as it stands, a local one included. A final answer outside 200 to
  // 299 is refused at its first body byte, or when it ends without one.
  Web,
};

enum class HttpStage {
  Client,    // the client could not be set up
  Fetch,     // the request could not be sent, or no final response head arrived
  Status,    // the final status was outside 200 to 299; its body was not kept
  Read,      // reading the body failed, the time-out included
  Sink,      // the receiver of the body refused a chunk (its own error says why)
  TooLarge,  // the body is longer than HttpOptions::max_body_bytes
};

// The description of a transfer that a stop request ended.
inline constexpr std::string_view kCancelledText = "cancelled";

struct HttpFailure {
  HttpStage stage;
  // What failed in general terms ("Couldn't connect to server"), or our own text: for Status the
  // code and its phrase ("404 Not Found"), for a stop request kCancelledText.
  std::string summary;
  // The HTTP library's particulars of this failure (which host and port, after how long); empty
  // when it gave none.
  std::string detail;

  // The summary, then ": " and the detail when the detail adds something.
  std::string description() const;
  // The detail when there is one, else the summary.
  const std::string& most_specific() const { return detail.empty() ? summary : detail; }
};

struct HttpHead {
  long status = 0;
  std::string content_type;  // as the server sent it; empty when absent
};

struct HttpOptions {
  // For the whole request, redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  AddressRule addresses = AddressRule::SecureOrLoopback;
  // Sent as the User-Agent header; empty sends none.
  std::string user_agent;
  // Bodies longer than this are refused (TooLarge), by their declared length and while they
  // arrive; none means no limit here.
  std::optional<std::uint64_t> max_body_bytes;
  // A stop request ends the transfer at its next progress callback (the library calls it at least
  // once a second, also while nothing arrives), failing at the stage reached with kCancelledText.
  std::stop_token stop;
};

// Receives the body chunk by chunk, after a 2xx head; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

std::expected<HttpHead, HttpFailure> http_get(const std::string& url, const HttpOptions& options, const BodySink& sink);

// Whether a numeric IP address (IPv4, or IPv6 without brackets) lies on this machine or its own
// network: loopback, private, shared (carrier NAT), link-local, unique local, "this network" and
// unspecified addresses, IPv4 ones also in their IPv6-mapped form. Text that is no address is not.
bool is_local_network_address(std::string_view ip);

// Why an address may not be fetched under AddressRule::SecureOrLoopback, or none when it may.
std::optional<std::string> refused_address(const std::string& url);

}  // namespace kestrel::platform
