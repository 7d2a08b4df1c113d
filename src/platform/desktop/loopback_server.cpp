#include "platform/desktop/loopback_server.h"

#include "base/log.h"
#include "base/uuid.h"
#include "platform/desktop/file_stream.h"
#include "platform/desktop/glib_handle.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <list>

namespace kestrel::desktop {

namespace {

constexpr std::string_view kLogTarget = log::targets::kRoot;
// A request head longer than this is refused; the page's requests are a few hundred bytes.
constexpr std::size_t kMaxHead = 16 * 1024;
// Pause before a failed accept is tried again: a process out of descriptors gets them back only
// as other work closes files, and trying at once would spin.
constexpr guint kAcceptRetryMs = 100;
// Connections the system queues while the main loop is busy with other work.
constexpr int kBacklog = 128;

using Headers = Handle<SoupMessageHeaders, soup_message_headers_unref>;

// The status line and header fields of an answer; every connection carries one answer only.
std::string head_of(int status, const SchemeResponse& response, std::uint64_t length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, soup_status_get_phrase(static_cast<guint>(status)));
  if (!response.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", response.content_type);
  head += fmt::format("Content-Length: {}\r\n", length);
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return head;
}

std::string_view body_of(const SchemeResponse& response) {
  if (!response.owned.empty()) return response.owned;
  return {reinterpret_cast<const char*>(response.shared.data()), response.shared.size()};
}

// One client connection, from its accept until its answer has gone. The server's list holds it
// while it counts towards the bound; each asynchronous operation on it holds it too, so that the
// operation's end finds it even after it was dropped.
struct LoopbackConnection {
  std::weak_ptr<LoopbackServer::Impl> server;  // empty once dropped
  Object<GSocketConnection> socket;
  Object<GCancellable> cancel{g_cancellable_new()};
  std::string head;
  char buffer[4096];
  guint idle = 0;             // the time-out while the request head is awaited
  bool awaiting = true;       // no whole request head yet: the connection is idle
  std::string out;            // the answer's bytes being written
  Object<GInputStream> body;  // the file part sent after `out`, if any

  ~LoopbackConnection() { stop_idle(); }
  // Ends the idle time-out, when it runs.
  void stop_idle() {
    if (idle) g_source_remove(idle);
    idle = 0;
  }
  GIOStream* stream() const { return G_IO_STREAM(socket.get()); }
};

using Held = std::shared_ptr<LoopbackConnection>;

gpointer hold_for_operation(const Held& connection) { return std::make_unique<Held>(connection).release(); }
Held take_from_operation(gpointer data) {
  std::unique_ptr<Held> held(static_cast<Held*>(data));
  return std::move(*held);
}

// Ends an operation under way and closes the socket at once, whatever is pending on it.
void shut(LoopbackConnection& c) {
  c.stop_idle();
  g_cancellable_cancel(c.cancel.get());
  if (GSocket* socket = g_socket_connection_get_socket(c.socket.get())) g_socket_close(socket, nullptr);
}

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  SchemeHandler handler;
  LoopbackLimits limits;
  std::string prefix;  // "/<secret>/"
  std::string host;    // "127.0.0.1:<port>"
  Object<GSocket> listener;
  GSource* watch = nullptr;  // while accepting
  guint retry = 0;           // while waiting to accept again after a failure
  bool accept_failing = false;
  std::list<Held> connections;  // oldest first

  ~Impl() {
    stop_watching();
    if (retry) g_source_remove(retry);
    if (listener) g_socket_close(listener.get(), nullptr);
    for (const Held& c : connections) {
      c->server.reset();
      shut(*c);
    }
  }

  // Closes the connection and takes it off the bound. The connection itself may go with it.
  void drop(LoopbackConnection& c) {
    c.server.reset();
    shut(c);
    std::erase_if(connections, [&](const Held& held) { return held.get() == &c; });
  }

  void watch_listener() {
    watch = g_socket_create_source(listener.get(), G_IO_IN, nullptr);
    g_source_set_callback(watch, G_SOURCE_FUNC(&Impl::on_incoming), this, nullptr);
    g_source_attach(watch, nullptr);
  }

  void stop_watching() {
    if (!watch) return;
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
  }

  // Takes every client waiting, so that a burst of them never overflows the system's queue.
  static gboolean on_incoming(GSocket* socket, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (;;) {
      GError* raw = nullptr;
      Object<GSocket> accepted(g_socket_accept(socket, nullptr, &raw));
      const Error error(raw);
      if (!accepted) {
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return G_SOURCE_CONTINUE;
        // Most likely out of descriptors: the clients stay queued by the system and are taken
        // once descriptors are free again. Logged once per run of failures.
        if (!self->accept_failing) {
          log::warn(kLogTarget, "The loopback server could not accept a connection, trying again: {}",
                    error ? error->message : "no reason given");
        }
        self->accept_failing = true;
        self->stop_watching();
        self->retry = g_timeout_add(kAcceptRetryMs, &Impl::on_retry, self);
        return G_SOURCE_REMOVE;
      }
      self->accept_failing = false;
      self->admit(Object<GSocketConnection>(g_socket_connection_factory_create_connection(accepted.get())));
    }
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->retry = 0;
    self->watch_listener();
    return G_SOURCE_REMOVE;
  }

  void admit(Object<GSocketConnection> socket) {
    if (connections.size() >= limits.max_connections) {
      const auto idle = std::ranges::find_if(connections, [](const Held& c) { return c->awaiting; });
      if (idle == connections.end()) return;  // every place answers a request: the newcomer goes
      drop(**idle);
    }
    auto c = std::make_shared<LoopbackConnection>();
    c->server = weak_from_this();
    c->socket = std::move(socket);
    c->idle = g_timeout_add(static_cast<guint>(limits.idle_timeout.count()), &Impl::on_idle, c.get());
    connections.push_back(c);
    read_more(c);
  }

  static gboolean on_idle(gpointer data) {
    auto& c = *static_cast<LoopbackConnection*>(data);
    c.idle = 0;  // this source ends here
    if (auto self = c.server.lock()) self->drop(c);
    return G_SOURCE_REMOVE;
  }

  static void read_more(const Held& c) {
    g_input_stream_read_async(g_io_stream_get_input_stream(c->stream()), c->buffer, sizeof c->buffer,
                              G_PRIORITY_DEFAULT, c->cancel.get(), &Impl::on_read, hold_for_operation(c));
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    const Held c = take_from_operation(data);
    GError* raw = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &raw);
    const Error error(raw);
    const auto self = c->server.lock();
    if (!self) return;                  // dropped meanwhile
    if (n <= 0) return self->drop(*c);  // the client went, or the read failed
    c->head.append(c->buffer, static_cast<std::size_t>(n));
    const std::size_t end = c->head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->head.size() > kMaxHead) return self->answer_status(c, SOUP_STATUS_BAD_REQUEST);
      return read_more(c);
    }
    c->head.resize(end + 4);  // a body or a second request is never read
    self->answer(c);
  }

  // Parses the request head and answers it; what does not pass gets a status of its own.
  void answer(const Held& c) {
    c->awaiting = false;
    c->stop_idle();
    const Headers headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST));
    char* method_raw = nullptr;
    char* target_raw = nullptr;
    SoupHTTPVersion version = SOUP_HTTP_1_1;
    const guint parsed = soup_headers_parse_request(c->head.data(), static_cast<int>(c->head.size()), headers.get(),
                                                    &method_raw, &target_raw, &version);
    const Text method_owner(method_raw);
    const Text target_owner(target_raw);
    if (parsed != SOUP_STATUS_OK) return answer_status(c, static_cast<int>(parsed));
    const std::string method = method_raw ? method_raw : "";
    // A preflight asks whether the page's fetch may send a range header; it gets no body.
    const bool preflight =
        method == "OPTIONS" && soup_message_headers_get_one(headers.get(), "Access-Control-Request-Method");
    if (method != "GET" && method != "HEAD" && !preflight) {
      SchemeResponse refused;
      refused.headers.emplace_back("Allow", "GET, HEAD");
      return send(c, SOUP_STATUS_METHOD_NOT_ALLOWED, std::move(refused), false);
    }
    // A page elsewhere that names this port under another host name (its own, rebound to this
    // address) is not answered.
    const char* host_header = soup_message_headers_get_one(headers.get(), "Host");
    if (!host_header || host_header != host) return answer_status(c, SOUP_STATUS_MISDIRECTED_REQUEST);
    std::string target = target_raw ? target_raw : "";
    target.resize(std::min(target.find_first_of("?#"), target.size()));
    if (!target.starts_with(prefix)) return answer_status(c, SOUP_STATUS_NOT_FOUND);

    SchemeRequest request;
    request.path = target.substr(prefix.size() - 1);
    request.uri = target;
    request.method = method;
    if (const char* range = soup_message_headers_get_one(headers.get(), "Range")) request.range = range;
    if (const char* origin = soup_message_headers_get_one(headers.get(), "Origin")) request.origin = origin;
    SchemeResponse response = handler(request);
    if (response.deferred) {
      log::warn(kLogTarget, "A late answer cannot be given on the loopback server");
      return answer_status(c, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
    const int status = response.status;
    send(c, status, std::move(response), method != "GET");
  }

  void answer_status(const Held& c, int status) { send(c, status, SchemeResponse{}, false); }

  // Writes the head (and a body held in memory), then the file part as the client reads it.
  void send(const Held& c, int status, SchemeResponse response, bool head_only) {
    c->awaiting = false;
    if (response.file) {
      auto& part = *response.file;
      c->out = head_of(status, response, part.length);
      if (!head_only) c->body.reset(new_file_range_stream(std::move(part.file), part.offset, part.length));
    } else {
      const std::string_view body = body_of(response);
      c->out = head_of(status, response, body.size());
      if (!head_only) c->out += body;
    }
    g_output_stream_write_all_async(g_io_stream_get_output_stream(c->stream()), c->out.data(), c->out.size(),
                                    G_PRIORITY_DEFAULT, c->cancel.get(), &Impl::on_written, hold_for_operation(c));
  }

  static void on_written(GObject* source, GAsyncResult* result, gpointer data) {
    const Held c = take_from_operation(data);
    GError* raw = nullptr;
    const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &raw);
    const Error error(raw);
    const auto self = c->server.lock();
    if (!self) return;
    if (!written || !c->body) return self->drop(*c);
    g_output_stream_splice_async(G_OUTPUT_STREAM(source), c->body.get(), G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE,
                                 G_PRIORITY_DEFAULT, c->cancel.get(), &Impl::on_sent, hold_for_operation(c));
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    const Held c = take_from_operation(data);
    GError* raw = nullptr;
    g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &raw);
    // A client that stops reading (the element seeks elsewhere) ends its transfer this way.
    const Error error(raw);
    if (const auto self = c->server.lock()) self->drop(*c);
  }
};

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl, std::string base)
    : impl_(std::move(impl)), base_(std::move(base)) {}

LoopbackServer::~LoopbackServer() = default;

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(SchemeHandler handler,
                                                                                  LoopbackLimits limits) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  impl->limits.max_connections = std::max<std::size_t>(impl->limits.max_connections, 1);
  // The idle time-out in what a GLib timer takes: whole milliseconds, at least 1.
  impl->limits.idle_timeout =
      std::chrono::milliseconds(std::clamp<std::int64_t>(limits.idle_timeout.count(), 1, G_MAXINT));
  // A fresh secret per server: only the page it is given to can name an address of it.
  std::string secret = new_uuid_v4();
  std::erase(secret, '-');
  impl->prefix = "/" + secret + "/";
  GError* raw = nullptr;
  impl->listener.reset(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &raw));
  const Object<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  const Object<GSocketAddress> wanted(g_inet_socket_address_new(loopback.get(), 0));
  if (impl->listener) {
    g_socket_set_blocking(impl->listener.get(), FALSE);
    g_socket_set_listen_backlog(impl->listener.get(), kBacklog);
  }
  if (!impl->listener || !g_socket_bind(impl->listener.get(), wanted.get(), FALSE, &raw) ||
      !g_socket_listen(impl->listener.get(), &raw)) {
    const Error error(raw);
    return std::unexpected(std::string(error ? error->message : "listening failed"));
  }
  const Object<GSocketAddress> effective(g_socket_get_local_address(impl->listener.get(), &raw));
  const Error address_error(raw);
  const int port = effective ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective.get())) : -1;
  if (port <= 0) return std::unexpected(std::string("the loopback server has no port"));
  impl->host = fmt::format("127.0.0.1:{}", port);
  impl->watch_listener();
  std::string base = "http://" + impl->host + "/" + secret;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), std::move(base)));
}

}  // namespace kestrel::desktop
