/*
 * Collects a request body in chunks through a chain of asynchronous reads. One heap-allocated
 * Reading travels through the chain as the callback's user data: read_more starts a read, on_read
 * appends its chunk and either starts the next or calls finish, which frees everything. Only one
 * read is pending at a time, so the state needs no lock.
 */
#include "app/platform/body.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

namespace quorvella_app::platform {

namespace {

struct Reading {
  GInputStream* stream;
  std::size_t cap;
  Bytes got;
  std::function<void(std::optional<Bytes>)> done;
};

void read_more(Reading* r);

// On the main thread, where every read ends: the stream's last reference goes here.
void finish(Reading* r, std::optional<Bytes> body) {
  g_object_unref(r->stream);
  // The callback is moved out first, so the stream and the state are already released when it
  // runs.
  auto done = std::move(r->done);
  delete r;
  done(std::move(body));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Reading*>(data);
  GError* error = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (chunk == nullptr) {
    spdlog::warn("scheme: couldn't read a request body: {}", error != nullptr ? error->message : "no reason given");
    if (error != nullptr) g_error_free(error);
    finish(r, std::nullopt);
    return;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const std::byte*>(g_bytes_get_data(chunk, &size));
  if (size > 0) r->got.insert(r->got.end(), bytes, bytes + size);
  g_bytes_unref(chunk);
  // An empty chunk means the end of the stream. A body over the cap ends here too, with the rest
  // left unread.
  if (size == 0 || r->got.size() > r->cap) {
    Bytes body = std::move(r->got);
    finish(r, std::move(body));
    return;
  }
  read_more(r);
}

void read_more(Reading* r) {
  // Never zero, since another read starts only while at most `cap` bytes are held. With the
  // default cap of 52428800, 800 full chunks of 65536 reach it exactly; the next read then asks
  // for 1 byte, which tells a full body from one too long.
  const std::size_t want = std::min<std::size_t>(std::size_t{1} << 16, r->cap + 1 - r->got.size());
  g_input_stream_read_bytes_async(r->stream, want, G_PRIORITY_DEFAULT, nullptr, &on_read, r);
}

}  // namespace

void read_body(GInputStream* stream, std::function<void(std::optional<Bytes>)> done, std::size_t cap) {
  if (stream == nullptr) {
    done(Bytes{});
    return;
  }
  read_more(new Reading{stream, cap, {}, std::move(done)});
}

}  // namespace quorvella_app::platform
