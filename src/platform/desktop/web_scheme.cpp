// The window's scheme server: every request of the app scheme and of each extra scheme is
// answered by its handler, at once or later through a SchemeResponder, from memory or from part of
// a file on disk.

#include "platform/desktop/desktop.h"
#include "platform/desktop/file_stream.h"
#include "platform/desktop/web_window_detail.h"

#include <libsoup/soup.h>

namespace kestrel::desktop {

namespace {

using detail::Headers;
using detail::SchemeEntry;
using detail::text_or_empty;

// The body as a stream the view reads, and its length.
std::pair<Object<GInputStream>, gint64> body_stream(SchemeResponse& response) {
  if (response.file) {
    auto& part = *response.file;
    const auto length = static_cast<gint64>(part.length);
    return {Object<GInputStream>(new_file_range_stream(std::move(part.file), part.offset, part.length)), length};
  }
  Bytes bytes;
  if (!response.owned.empty()) {
    // The text moves into the GBytes, which frees it once the view has read the stream.
    auto owned = std::make_unique<std::string>(std::move(response.owned));
    const char* data = owned->data();
    const std::size_t size = owned->size();
    bytes.reset(g_bytes_new_with_free_func(
        data, size, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); }, owned.release()));
  } else {
    bytes.reset(g_bytes_new_static(response.shared.data(), response.shared.size()));
  }
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  return {Object<GInputStream>(g_memory_input_stream_new_from_bytes(bytes.get())), length};
}

// The header fields the page sees. The view keeps the type and length given to the response only
// as its own record; the page's fetch reads header fields alone, so both are fields here too.
Headers response_headers(const SchemeResponse& response, gint64 length) {
  Headers headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers.get(), "Content-Type", response.content_type.c_str());
  }
  soup_message_headers_set_content_length(headers.get(), static_cast<goffset>(length));
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  return headers;
}

// Main thread.
void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto [stream, length] = body_stream(response);
  Object<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(answer.get(), response_headers(response, length).release());
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

// The request a late answer finishes. Its owner is released on the main thread, where the
// answer is given.
struct SchemeResponder::Request {
  Object<WebKitURISchemeRequest> request;
};

SchemeResponder::SchemeResponder(std::unique_ptr<Request> request) : request_(std::move(request)) {}
SchemeResponder::SchemeResponder(SchemeResponder&&) noexcept = default;
SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    if (request_) std::move(*this).reject(500, "No answer was given");
    request_ = std::move(other.request_);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (request_) std::move(*this).reject(500, "No answer was given");
}

void SchemeResponder::resolve(SchemeResponse response) && {
  if (!request_) return;
  post([held = std::move(request_), response = std::move(response)]() mutable {
    finish_scheme(held->request.get(), std::move(response));
  });
}

void SchemeResponder::reject(int status, std::string text) && {
  SchemeResponse failure;
  failure.status = status;
  failure.owned = std::move(text);
  std::move(*this).resolve(std::move(failure));
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* entry = static_cast<const SchemeEntry*>(data);
  SchemeRequest in;
  in.uri = text_or_empty(webkit_uri_scheme_request_get_uri(request));
  in.path = text_or_empty(webkit_uri_scheme_request_get_path(request));
  in.method = text_or_empty(webkit_uri_scheme_request_get_http_method(request));
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) in.range = range;
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) in.origin = origin;
  }
  if (!entry->required_prefix.empty() && !in.uri.starts_with(entry->required_prefix)) {
    SchemeResponse refused;
    refused.status = 403;
    finish_scheme(request, std::move(refused));
    return;
  }
  SchemeResponse response = entry->handler(in);
  if (!response.deferred) return finish_scheme(request, std::move(response));
  // The request is kept until its late answer arrives.
  response.deferred(SchemeResponder(std::make_unique<SchemeResponder::Request>(hold(request))));
}

}  // namespace

void detail::register_scheme(WebWindow::Impl& self, const std::string& scheme, SchemeHandler handler,
                             std::string required_prefix) {
  auto entry = std::make_unique<SchemeEntry>(SchemeEntry{std::move(handler), std::move(required_prefix)});
  webkit_web_context_register_uri_scheme(self.context.get(), scheme.c_str(), on_scheme_request, entry.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  self.schemes.push_back(std::move(entry));
}

}  // namespace kestrel::desktop
