// The one place that uses libcurl: an easy handle per request, redirects followed by hand.

#include "app_update/http_get.h"

#include "base/handle.h"
#include "base/http_status.h"
#include "base/utf8.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace kestrel::app_update {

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

// No default scheme is asked for, so an address without one fails here instead of being guessed
// at.
std::optional<ParsedUrl> parse_url(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  // Owned at once, so that the early return for a missing host still frees the scheme.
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
  // Setting a URL on a handle that already holds one resolves it as a relative reference: on a
  // base path /x/y, the location z gives /x/z.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  CurlText owner(out);
  return std::string(out);
}

// The line is not null-terminated, so its length is checked before the colon is read and the
// comparison is bounded. The colon must follow the name directly, which keeps longer names with
// the same beginning from matching.
bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return strncasecmp(line.data(), name.data(), name.size()) == 0;
}

// What one transfer saw: the heads as they arrived and how the body went.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  std::string content_type;
  std::string location;
  bool final_head = false;     // a 2xx head is complete and the body follows
  bool redirect = false;       // a 3xx head with a Location is complete; the transfer stopped
  bool status_refused = false; // another final head is complete; the transfer stopped
  bool sink_refused = false;
  std::stop_token stop;
};

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which http_get
// turns into kCancelledText.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the line's length aborts the transfer, so the flags in Transfer record
// why before 0 is returned.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx one, for instance) starts afresh.
    t.content_type.clear();
    t.location.clear();
    return line.size();
  }
  // 13 and 9 are the lengths of the names plus the colon.
  if (header_is(line, "content-type")) t.content_type = trim_ascii_space(line.substr(13));
  if (header_is(line, "location")) t.location = trim_ascii_space(line.substr(9));
  // The blank line ends the head. The status is judged only here because Location may stand on any
  // line before it; a 3xx without one, such as 304, counts as refused.
  if (trim_ascii_space(line).empty()) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status < 200) return line.size();  // an informational head; the real one follows
    if (t.status <= 299) {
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
  if (!t.final_head) return 0;
  if (!(*t.sink)(chunk)) {
    t.sink_refused = true;
    return 0;
  }
  return chunk.size();
}

void global_init() {
  // Global set-up has to come before the first easy handle, and call_once keeps concurrent first
  // requests from racing through it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  std::string_view more = trim_ascii_space(detail);
  if (!more.empty() && more != text) {
    text += ": ";
    text += more;
  }
  return text;
}

}  // namespace

std::optional<std::string> refused_address(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return "not a valid address: " + url;
  if (parsed->scheme == "https") return std::nullopt;
  if (parsed->scheme == "http" && is_loopback_ip(parsed->host)) return std::nullopt;
  return "only https addresses are allowed: " + url;
}

// Each pass of the loop sends one request and either returns or goes on to the redirect's target.
// The callbacks leave their verdict in a Transfer made afresh for each pass, so nothing from an
// earlier hop is carried over.
std::expected<HttpHead, HttpFailure> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                              const BodySink& sink, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto fail = [](HttpStage stage, std::string text) { return std::unexpected(HttpFailure{stage, std::move(text)}); };
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return fail(HttpStage::Client, "the HTTP library could not start a request");

  // One deadline covers the whole chain: with 30 seconds in all and 12 spent on the first hop, the
  // second gets 18.
  const auto deadline = Clock::now() + timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (auto refusal = refused_address(current)) {
      return fail(HttpStage::Fetch, hop == 0 ? *refusal : "redirect refused: " + *refusal);
    }
    // Rounded up, so that a remaining 0.4 ms becomes 1: libcurl takes a time-out of 0 to mean no
    // limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(HttpStage::Fetch, "operation timed out");

    Transfer t;
    t.easy = easy.get();
    t.sink = &sink;
    t.stop = stop;
    char detail[CURL_ERROR_SIZE] = {};
    // Clears the options of the previous hop but keeps live connections, which the next hop can
    // reuse.
    curl_easy_reset(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    // The local test server is never reached through a proxy from the environment.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "127.0.0.1,::1");
    // Otherwise a proxy's 200 reply to CONNECT would reach on_header and pass for the final head.
    curl_easy_setopt(easy.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &t);
    // Progress reports are off by default, and without them on_progress would not run and a stop
    // request would go unnoticed.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(easy.get());

    // The flags come before `rc`, because a stop made by our own callbacks also shows up there as
    // a libcurl error.
    if (t.sink_refused) return fail(HttpStage::Sink, "the body was refused");
    if (t.status_refused) return fail(HttpStage::Status, http_status_text(t.status));
    if (t.redirect) {
      // `hop` starts at 0, so the tenth redirect (hop 9) is still followed and the eleventh (hop
      // 10) fails.
      if (hop + 1 > kMaxRedirects) return fail(HttpStage::Fetch, "too many redirects");
      auto next = resolve_location(current, t.location);
      if (!next) return fail(HttpStage::Fetch, "redirect to an invalid address: " + t.location);
      current = std::move(*next);
      continue;
    }
    if (rc != CURLE_OK) {
      const std::string why = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCancelledText) : describe(rc, detail);
      // The same error, a time-out for instance, counts as Read once the 2xx head is complete and
      // as Fetch before that.
      return fail(t.final_head ? HttpStage::Read : HttpStage::Fetch, why);
    }
    // A response without any head (HTTP/0.9) is not accepted.
    if (!t.final_head) return fail(HttpStage::Fetch, "no response head received");
    return HttpHead{t.status, std::move(t.content_type)};
  }
}

}  // namespace kestrel::app_update
