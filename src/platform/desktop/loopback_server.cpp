#include "platform/desktop/loopback_server.h"

#include "base/log.h"
#include "base/uuid.h"
#include "platform/desktop/file_stream.h"
#include "platform/desktop/glib_handle.h"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>

namespace kestrel::desktop {

namespace {

constexpr std::string_view kLogTarget = log::targets::kRoot;

void header_if_any(SoupMessageHeaders* headers, const char* name, std::optional<std::string>& out) {
  if (const char* value = soup_message_headers_get_one(headers, name)) out = value;
}

// The status line and header fields of an answer written on a connection of our own.
std::string head_of(const SchemeResponse& response, std::uint64_t length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, soup_status_get_phrase(response.status));
  if (!response.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", response.content_type);
  head += fmt::format("Content-Length: {}\r\n", length);
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return head;
}

// One file answer under way: the connection taken from the server and the file's stream.
struct Transfer {
  Object<GIOStream> connection;
  Object<GInputStream> body;
};

void transfer_done(GObject* target, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Transfer> transfer(static_cast<Transfer*>(data));
  GError* raw = nullptr;
  g_output_stream_splice_finish(G_OUTPUT_STREAM(target), result, &raw);
  // A client that stops reading (the element seeks elsewhere) ends its transfer this way.
  Error error(raw);
  g_io_stream_close(transfer->connection.get(), nullptr, nullptr);
}

// Writes the head, then the file part as the client reads it, on the connection taken from the
// server (libsoup's own answers hold the whole body in memory).
void send_file(SoupServerMessage* msg, SchemeResponse& response, bool head_only) {
  auto& part = *response.file;
  const std::string head = head_of(response, part.length);
  Object<GIOStream> connection(soup_server_message_steal_connection(msg));
  if (!connection) return;
  GOutputStream* out = g_io_stream_get_output_stream(connection.get());
  gsize written = 0;
  // The head is small and the connection new: its send buffer takes it at once.
  if (!g_output_stream_write_all(out, head.data(), head.size(), &written, nullptr, nullptr) || head_only) {
    g_io_stream_close(connection.get(), nullptr, nullptr);
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->body.reset(new_file_range_stream(std::move(part.file), part.offset, part.length));
  GInputStream* body = transfer->body.get();
  transfer->connection = std::move(connection);
  g_output_stream_splice_async(out, body, G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, G_PRIORITY_DEFAULT, nullptr,
                               transfer_done, transfer.release());
}

void send_small(SoupServerMessage* msg, SchemeResponse& response, bool head_only) {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : response.headers) soup_message_headers_append(out, name.c_str(), value.c_str());
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
  if (head_only) return;
  const std::string body = !response.owned.empty() ? std::move(response.owned)
                                                   : std::string(reinterpret_cast<const char*>(response.shared.data()),
                                                                 response.shared.size());
  soup_server_message_set_response(msg, response.content_type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace

struct LoopbackServer::Impl {
  SchemeHandler handler;
  std::string prefix;  // "/<secret>/"
  Object<SoupServer> server;

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    const auto* self = static_cast<const Impl*>(data);
    GUri* uri = soup_server_message_get_uri(msg);
    const std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    if (!path.starts_with(self->prefix)) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    SchemeRequest request;
    request.path = path.substr(self->prefix.size() - 1);
    request.uri = path;
    request.method = soup_server_message_get_method(msg);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    header_if_any(headers, "Range", request.range);
    header_if_any(headers, "Origin", request.origin);
    SchemeResponse response = self->handler(request);
    const bool head_only = request.method == "HEAD" || request.method == "OPTIONS";
    if (response.deferred) {
      log::warn(kLogTarget, "A late answer cannot be given on the loopback server");
      soup_server_message_set_status(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
      return;
    }
    if (response.file) return send_file(msg, response, head_only);
    send_small(msg, response, head_only);
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, std::string base)
    : impl_(std::move(impl)), base_(std::move(base)) {}

LoopbackServer::~LoopbackServer() {
  if (impl_ && impl_->server) soup_server_disconnect(impl_->server.get());
}

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(SchemeHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  // A fresh secret per server: only the page it is given to can name an address of it.
  std::string secret = new_uuid_v4();
  std::erase(secret, '-');
  impl->prefix = "/" + secret + "/";
  impl->server.reset(soup_server_new(nullptr, nullptr));
  if (!impl->server) return std::unexpected(std::string("the loopback server could not be made"));
  soup_server_add_handler(impl->server.get(), nullptr, &Impl::on_request, impl.get(), nullptr);
  GError* raw = nullptr;
  if (!soup_server_listen_local(impl->server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw)) {
    Error error(raw);
    return std::unexpected(std::string(error ? error->message : "listening failed"));
  }
  const List<g_uri_unref> uris(soup_server_get_uris(impl->server.get()));
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  if (port <= 0) return std::unexpected(std::string("the loopback server has no port"));
  std::string base = fmt::format("http://127.0.0.1:{}/{}", port, secret);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), std::move(base)));
}

}  // namespace kestrel::desktop
