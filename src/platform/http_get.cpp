// The one place that uses libcurl: an easy handle per request; redirects followed by hand under
// AddressRule::SecureOrLoopback, by the library under AddressRule::Web.

#include "platform/http_get.h"

#include "base/handle.h"
#include "base/http_status.h"
#include "base/utf8.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace kestrel::platform {

namespace {

using Easy = Handle<CURL, curl_easy_cleanup>;
using Url = Handle<CURLU, curl_url_cleanup>;
using CurlText = Handle<char, curl_free>;

// A chain longer than this is taken for a loop.
constexpr int kMaxRedirects = 10;

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlText scheme_owner(scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText host_owner(host);
  return ParsedUrl{scheme, host};
}

bool is_loopback_ip(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "[::1]";
}

// The address a Location header points to, resolved against the address that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  CurlText owner(out);
  return std::string(out);
}

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return strncasecmp(line.data(), name.data(), name.size()) == 0;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// What one transfer saw: the heads as they arrived and how the body went.
struct Transfer {
  CURL* easy = nullptr;
  AddressRule rule = AddressRule::SecureOrLoopback;
  const BodySink* sink = nullptr;
  std::optional<std::uint64_t> max_bytes;
  std::uint64_t received = 0;
  long status = 0;
  std::string content_type;
  std::string location;
  bool final_head = false;      // a 2xx head is complete and the body follows
  bool redirect = false;        // a 3xx head with a Location is complete; the transfer stopped
  bool status_refused = false;  // another final head (or its body) came; the transfer stopped
  bool too_large = false;
  bool sink_refused = false;
  // Whether the request before this one connected into the local network; none before the first.
  std::optional<bool> last_local;
  std::string hop_refused;  // why a redirect's connection was refused, when it was
  std::stop_token stop;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Called for each request of a transfer (the first and every redirect) once its connection is
// made, with the address it reached: from the web, the local network is off limits.
int on_connected(void* user, char* ip, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const bool local = is_local_network_address(ip);
  if (t.last_local && !*t.last_local && local) {
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    t.hop_refused = fmt::format("redirect refused: a web address led to {}, on the local address {}",
                                url ? url : "another address", ip);
    return CURL_PREREQFUNC_ABORT;
  }
  t.last_local = local;
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx one or a redirect, for instance) starts afresh.
    t.content_type.clear();
    t.location.clear();
    return line.size();
  }
  if (header_is(line, "content-type")) t.content_type = trim_ascii_space(line.substr(13));
  if (header_is(line, "location")) t.location = trim_ascii_space(line.substr(9));
  if (trim_ascii_space(line).empty()) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status < 200) return line.size();  // an informational head; the real one follows
    // Under the web rule the library follows redirects, and a final status is judged by its body.
    if (t.rule == AddressRule::Web) return line.size();
    if (is_success(t.status)) {
      t.final_head = true;
    } else if (t.status >= 300 && t.status <= 399 && !t.location.empty()) {
      t.redirect = true;
      return 0;  // stops the transfer before its body
    } else {
      t.status_refused = true;
      return 0;
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (t.rule == AddressRule::Web) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // An error page is never kept: the status alone is the answer.
    if (!is_success(status)) {
      t.status_refused = true;
      return 0;
    }
  } else if (!t.final_head) {
    return 0;
  }
  if (t.max_bytes) {
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if ((declared > 0 && static_cast<std::uint64_t>(declared) > *t.max_bytes) ||
        t.received + chunk.size() > *t.max_bytes) {
      t.too_large = true;
      return 0;
    }
  }
  if (!(*t.sink)(chunk)) {
    t.sink_refused = true;
    return 0;
  }
  t.received += chunk.size();
  return chunk.size();
}

// libcurl's process-wide set-up is not thread-safe on its own; it is done once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unexpected<HttpFailure> fail(HttpStage stage, std::string summary, std::string detail = {}) {
  return std::unexpected(HttpFailure{stage, std::move(summary), std::move(detail)});
}

// A transfer the library ended with `code`; `detail` is its error buffer.
std::unexpected<HttpFailure> transfer_failed(HttpStage stage, CURLcode code, const char* detail) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail(stage, std::string(kCancelledText));
  return fail(stage, curl_easy_strerror(code), detail);
}

// The options every request shares; the caller adds how redirects are followed.
void set_request(CURL* easy, const std::string& url, const HttpOptions& options, std::chrono::milliseconds timeout,
                 Transfer& t, char* detail) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.max_body_bytes) {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body_bytes));
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

Transfer new_transfer(CURL* easy, const HttpOptions& options, const BodySink& sink) {
  Transfer t;
  t.easy = easy;
  t.rule = options.addresses;
  t.sink = &sink;
  t.max_bytes = options.max_body_bytes;
  t.stop = options.stop;
  return t;
}

// What ends a transfer the same way under either rule: the receiver or the size limit.
std::optional<std::unexpected<HttpFailure>> body_refused(const Transfer& t, CURLcode rc) {
  if (t.sink_refused) return fail(HttpStage::Sink, "the body was refused");
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(HttpStage::TooLarge, fmt::format("longer than {} bytes", t.max_bytes.value_or(0)));
  }
  return std::nullopt;
}

std::expected<HttpHead, HttpFailure> get_on_the_web(CURL* easy, const std::string& url, const HttpOptions& options,
                                                    const BodySink& sink) {
  Transfer t = new_transfer(easy, options, sink);
  char detail[CURL_ERROR_SIZE] = {};
  set_request(easy, url, options, options.timeout, t, detail);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Redirects stay on the web: a server cannot send the client to file:, ftp: or any other scheme.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  const CURLcode rc = curl_easy_perform(easy);
  if (!t.hop_refused.empty()) return fail(HttpStage::Fetch, t.hop_refused);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (auto refused = body_refused(t, rc)) return *refused;
  if (t.status_refused || (rc == CURLE_OK && !is_success(status)))
    return fail(HttpStage::Status, http_status_text(status));
  // A final answer's head had arrived when the failure came: it was the body that could not be
  // read. A refused redirect is a failed request.
  if (rc != CURLE_OK) return transfer_failed(is_success(status) ? HttpStage::Read : HttpStage::Fetch, rc, detail);
  return HttpHead{status, std::move(t.content_type)};
}

std::expected<HttpHead, HttpFailure> get_secure_or_loopback(CURL* easy, const std::string& url,
                                                            const HttpOptions& options, const BodySink& sink) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (auto refusal = refused_address(current)) {
      return fail(HttpStage::Fetch, hop == 0 ? *refusal : "redirect refused: " + *refusal);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(HttpStage::Fetch, "operation timed out");

    Transfer t = new_transfer(easy, options, sink);
    char detail[CURL_ERROR_SIZE] = {};
    set_request(easy, current, options, left, t, detail);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The local test server is never reached through a proxy from the environment.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,::1");
    const CURLcode rc = curl_easy_perform(easy);

    if (auto refused = body_refused(t, rc)) return *refused;
    if (t.status_refused) return fail(HttpStage::Status, http_status_text(t.status));
    if (t.redirect) {
      if (hop + 1 > kMaxRedirects) return fail(HttpStage::Fetch, "too many redirects");
      auto next = resolve_location(current, t.location);
      if (!next) return fail(HttpStage::Fetch, "redirect to an invalid address: " + t.location);
      current = std::move(*next);
      continue;
    }
    if (rc != CURLE_OK) return transfer_failed(t.final_head ? HttpStage::Read : HttpStage::Fetch, rc, detail);
    // A response without any head (HTTP/0.9) is not accepted.
    if (!t.final_head) return fail(HttpStage::Fetch, "no response head received");
    return HttpHead{t.status, std::move(t.content_type)};
  }
}

}  // namespace

std::string HttpFailure::description() const {
  std::string text = summary;
  std::string_view more = trim_ascii_space(detail);
  if (!more.empty() && more != text) {
    text += ": ";
    text += more;
  }
  return text;
}

bool is_local_network_address(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  std::uint32_t a = 0;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const auto* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      a = std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15];
    } else {
      return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || (b[0] & 0xFE) == 0xFC ||  // fc00::/7
             (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);                                               // fe80::/10
    }
  } else {
    return false;
  }
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||   // "this network": 0.0.0.0 reaches this machine
         in(0x7F000000, 8) ||   // loopback
         in(0x0A000000, 8) ||   // private
         in(0x64400000, 10) ||  // shared, behind a carrier's NAT
         in(0xA9FE0000, 16) ||  // link-local
         in(0xAC100000, 12) ||  // private
         in(0xC0A80000, 16);    // private
}

std::optional<std::string> refused_address(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return "not a valid address: " + url;
  if (parsed->scheme == "https") return std::nullopt;
  if (parsed->scheme == "http" && is_loopback_ip(parsed->host)) return std::nullopt;
  return "only https addresses are allowed: " + url;
}

std::expected<HttpHead, HttpFailure> http_get(const std::string& url, const HttpOptions& options,
                                              const BodySink& sink) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return fail(HttpStage::Client, "the HTTP library could not start a request");
  if (options.addresses == AddressRule::Web) return get_on_the_web(easy.get(), url, options, sink);
  return get_secure_or_loopback(easy.get(), url, options, sink);
}

}  // namespace kestrel::platform
