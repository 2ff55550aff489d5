// The two schemes' requests: read off the main loop, handed to the page's or the media
// handler, answered back on the main loop.
#include <libsoup/soup.h>

#include <spdlog/spdlog.h>

#include "app/platform/body.hpp"
#include "app/platform/gtk_impl.hpp"

namespace quorvella_app::platform {

namespace {

// A name that was sent twice stays as two entries. The callback is a plain C function and cannot
// capture, so the list travels as its user data.
Headers request_headers(SoupMessageHeaders* h) {
  Headers out;
  if (h == nullptr) return out;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

// Uses up the reference that on_scheme_request took, so it must run exactly once for a request,
// and on the main thread.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse r) {
  // The body is lent to GBytes without a copy. The string is deleted when the last reader lets go,
  // which may be after this function has returned.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status),
                                        soup_status_get_phrase(static_cast<guint>(r.status)));
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

}  // namespace

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  // The page may ask before the window has drawn. The set-up is brought forward so that the
  // handlers find it done; later requests pass straight through.
  self->run_setup();
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method != nullptr ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  r.path = path != nullptr ? path : "/";
  // The handlers see the bare path: "/a.js?v=2" becomes "/a.js".
  if (const std::size_t q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
  r.headers = request_headers(webkit_uri_scheme_request_get_http_headers(request));
  // Keeps the request alive past this callback, while the body is read and the handler works.
  g_object_ref(request);
  read_body(webkit_uri_scheme_request_get_http_body(request),
            [self, request, r = std::move(r)](std::optional<Bytes> body) mutable {
              if (!body) {
                // Nothing of a body cut short is handed on: the page hears the failure.
                SchemeResponse failed{.status = 400, .content_type = "text/plain; charset=utf-8", .headers = {},
                                      .body = "Something went wrong. Try again."};
                failed.headers.emplace_back("Access-Control-Allow-Origin",
                                            std::string(header(r.headers, "origin").value_or("*")));
                finish_scheme_request(request, std::move(failed));
                return;
              }
              r.body = std::move(*body);
              self->answer_scheme(request, std::move(r));
            });
}

// The handler may answer later and from another thread, since the responder only posts the answer
// to the main loop.
void GtkShell::Impl::answer_scheme(WebKitURISchemeRequest* request, SchemeRequest r) {
  Impl* self = this;
  const std::string_view scheme = webkit_uri_scheme_request_get_scheme(request);
  // The failure a dropped responder sends must reach the page's fetch, cross-origin too.
  SchemeResponse dropped{.status = 500, .content_type = {}, .headers = {}, .body = {}};
  // Built before `r` is moved into the handler, because the origin is read from its headers.
  dropped.headers.emplace_back("Access-Control-Allow-Origin", std::string(header(r.headers, "origin").value_or("*")));
  Responder responder(
      [request](SchemeResponse response) {
        post_main([request, response = std::move(response)]() mutable { finish_scheme_request(request, std::move(response)); });
      },
      std::move(dropped));
  SchemeHandler handler;
  if (scheme == page_scheme) {
    handler = page_handler(self->config.assets, self->config.dispatcher);
  } else {
    handler = self->config.media;
  }
  // Calling an empty std::function would throw, so a scheme with no handler set gets a 503.
  if (!handler) {
    responder.respond(SchemeResponse{.status = 503, .content_type = {}, .headers = {}, .body = {}});
    return;
  }
  // An exception must not unwind into WebKit's C frames. A responder left unanswered by it sends
  // the 500 prepared above as it is destroyed.
  try {
    handler(std::move(r), std::move(responder));
  } catch (...) {
    spdlog::error("scheme: a handler failed: {}", quorvella_core::Error::from_exception());
  }
}

}  // namespace quorvella_app::platform
