// Reference pictures into fal storage, each sent once while its address is fresh.

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "gen/fal/answers.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_gen::fal {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

// Puts a picture's bytes into fal storage and returns the address they can be read at. The BLAKE3
// hash of the bytes is the cache key, so the same picture under another file name is found again
// without a request. Otherwise a keyed POST asks for two addresses, a PUT sends the bytes to
// `upload_url`, and `file_url` is remembered and returned. An error at any step returns at once
// and leaves nothing remembered.
asio::awaitable<Result<std::string>> FalClient::upload(std::vector<std::byte> bytes, std::string file_name,
                                                       std::string content_type) const {
  std::string hash = quorvella_base::blake3_hex(std::span<const std::byte>(bytes));
  if (auto url = cached_upload(hash, std::chrono::system_clock::now())) co_return std::move(*url);

  boost::json::object ask;
  ask["content_type"] = content_type;
  ask["file_name"] = file_name;
  http::Request initiate;
  initiate.method = "POST";
  initiate.url = rest_url("/storage/upload/initiate?storage_type=fal-cdn-v3");
  initiate.header("Content-Type", "application/json");
  initiate.body = json::write(ask);
  BOOST_OUTCOME_CO_TRY(auto keyed, auth(std::move(initiate)));
  BOOST_OUTCOME_CO_TRY(auto answer, co_await web_.send(std::move(keyed)));
  if (!answer.success()) {
    co_return Error::other(fmt::format("fal storage refused the upload ({}): {}", http::status_text(answer.status),
                                       fal_detail(answer.body)));
  }
  auto read = json::parse_strict(answer.body);
  if (!read)
    co_return quorvella_base::HttpError{fmt::format("unreadable storage answer: {}", read.error().to_string())};
  const boost::json::value& parsed = read.value();
  const auto* o = parsed.if_object();
  const auto* upload_url = o != nullptr ? o->if_contains("upload_url") : nullptr;
  const auto* file_url = o != nullptr ? o->if_contains("file_url") : nullptr;
  // Both addresses are required before any bytes go out: without `file_url` a finished upload
  // could not be referred to.
  if (upload_url == nullptr || !upload_url->is_string() || file_url == nullptr || !file_url->is_string()) {
    co_return Error::other(fmt::format("fal storage answered without URLs: {}", truncate(json::write(parsed), 200)));
  }

  // The address fal gave is presigned: it carries no key.
  http::Request put;
  put.method = "PUT";
  put.url = std::string(upload_url->get_string());
  put.header("Content-Type", content_type);
  put.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Replaces the client's default limit for this request only; the POST above keeps the default.
  put.timeout = upload_timeout;
  BOOST_OUTCOME_CO_TRY(auto stored, co_await web_.send(std::move(put)));
  if (!stored.success())
    co_return Error::other(fmt::format("fal storage upload failed ({})", http::status_text(stored.status)));
  std::string address(file_url->get_string());
  // Runs only after the PUT succeeded, or a later call could be given an address with no picture
  // behind it. The clock is read afresh, so the entry's time is that of the finished upload.
  remember_upload(std::move(hash), address, std::chrono::system_clock::now());
  co_return address;
}

}  // namespace quorvella_gen::fal
