// The account's picture, downloaded once into "photos" of the top data folder. Every failure
// ends the download quietly and leaves the earlier file as it was.

#include <algorithm>
#include <span>

#include "core/account/account.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = quorvella_gen::http;

namespace {

constexpr auto photo_limit = std::chrono::seconds(10);
constexpr std::size_t photo_too_large = 2'000'000;

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

asio::awaitable<void> Account::fetch_photo() {
  std::optional<folders::Profile> profile = state_.locked()->user;
  if (!profile || !profile->picture_url || !profile->picture_url->starts_with("https://")) co_return;
  fs::path file = photo_file(profile->email);

  http::Request request;
  request.url = *profile->picture_url;
  request.timeout = photo_limit;
  // One byte past the limit is enough to know the body is too large.
  auto body = std::make_shared<std::string>();
  request.sink = [body](std::string_view piece) {
    if (body->size() + piece.size() >= photo_too_large) return false;
    body->append(piece);
    return true;
  };
  auto got = co_await http_.send(std::move(request));
  if (!got || !got.value().success()) co_return;
  auto type = got.value().header("content-type");
  if (!type || !printable(*type) || !type->starts_with("image/")) co_return;

  // Through a temporary file: two downloads at once, or a crash, never leave a mixed file.
  auto self = shared_from_this();  // kept for the state step after the write
  // Pointers only: the frame keeps both alive across the wait.
  auto write = [f = &file, b = body.get()] {
    return static_cast<bool>(store::write_atomic(*f, std::as_bytes(std::span(b->data(), b->size()))));
  };
  if (!co_await runtime::spawn_blocking(*pool_, write)) co_return;
  set([](State& s) { s.photo_version += 1; });
}

}  // namespace quorvella_core::account
