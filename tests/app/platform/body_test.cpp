// Request bodies as the scheme reads them: whole, cut past the cap, or none when a read fails.

#include "app/platform/body.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace platform = quorvella_app::platform;

// The stream is handed over as the web view hands it: its one reference goes with it, and is
// gone once the body is read.
std::optional<platform::Bytes> body_of(GInputStream* stream, std::size_t cap) {
  std::optional<std::optional<platform::Bytes>> got;
  gpointer alive = stream;
  if (stream != nullptr) g_object_add_weak_pointer(G_OBJECT(stream), &alive);
  platform::read_body(stream, [&](std::optional<platform::Bytes> body) { got = std::move(body); }, cap);
  while (!got) g_main_context_iteration(nullptr, TRUE);
  // GIO's task of the last read holds the stream until it is freed, on its worker thread or in a
  // later turn of the loop: a moment after the body is handed over, not before.
  const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (g_atomic_pointer_get(&alive) != nullptr && g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  EXPECT_EQ(alive, nullptr) << "the stream outlived its read";
  if (alive != nullptr) g_object_remove_weak_pointer(G_OBJECT(stream), &alive);
  return *got;
}

GInputStream* memory(const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

std::string text_of(const platform::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(RequestBody, WholeCutPastTheCapOrNoneWhenAReadFails) {
  auto whole = body_of(memory(std::string(200000, 'a') + "end"), 1000000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(text_of(*whole), std::string(200000, 'a') + "end");

  auto none = body_of(nullptr, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One byte past the cap is read, so the command refuses the body by its size.
  auto over = body_of(memory(std::string(300000, 'b')), 100000);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->size(), 100001u);

  // A folder opened for reading fails at its first read: no body, not an empty one.
  quorvella_test::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(body_of(g_unix_input_stream_new(fd, TRUE), 1000));
}

}  // namespace
