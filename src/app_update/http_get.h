#pragma once
// A blocking HTTP GET for the update check and the installer download: TLS with certificate
// verification, one time-out for the whole request (redirects included), and no header of our
// own. Redirects are followed here rather than by the client, so that every address on the way
// passes the same rule: https, or plain http to a loopback address (the tests' local server).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kestrel::app_update {

enum class HttpStage {
  Client,  // the client could not be set up
  Fetch,   // the request could not be sent, or no final response head arrived
  Status,  // the final status was outside 200 to 299; the body was not read
  Read,    // reading the body failed, the time-out included
  Sink,    // the receiver of the body refused a chunk (its own error says why)
};

// The description of a transfer that a stop request ended.
inline constexpr std::string_view kCancelledText = "cancelled";

struct HttpFailure {
  HttpStage stage;
  // The client's description of the failure; for Status the code and its phrase ("404 Not Found").
  std::string description;
};

struct HttpHead {
  long status = 0;
  std::string content_type;  // as the server sent it; empty when absent
};

// Receives the body chunk by chunk, after a 2xx head; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// A stop request ends the transfer at its next progress callback (libcurl calls it at least once
// a second, also while nothing arrives), failing at the stage reached with kCancelledText.
std::expected<HttpHead, HttpFailure> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                              const BodySink& sink, std::stop_token stop = {});

// Why an address may not be fetched, or none when it may: it must be an https address, or an
// http one whose host is a loopback IP address.
std::optional<std::string> refused_address(const std::string& url);

}  // namespace kestrel::app_update
