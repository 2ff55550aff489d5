/*
 * Builds the fal client, signs its requests and remembers uploads. make checks the key and the
 * bases before it constructs anything, and auth later compares a request's origin with those same
 * bases before adding the key. The upload cache sits behind a shared pointer, so its mutex covers
 * copies of the client too.
 */
#include "gen/fal/client.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace quorvella_gen::fal {

namespace {

// The unsigned parameter keeps bytes from 0x80 up out of the control range where char is signed.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

constexpr std::string_view control_refusal = "A fal key can't contain line breaks or other control characters.";

bool is_authorization(std::string_view name) {
  return quorvella_base::ascii::equal_nocase(name, "authorization");
}

}  // namespace

FalSettings FalSettings::build() {
  return FalSettings{"https://queue.fal.run", "https://rest.alpha.fal.ai", "https://api.fal.ai"};
}

FalClient::FalClient(http::Client web, FalSettings s, quorvella_base::Secret key)
    : web_(std::move(web)),
      queue_base_(std::move(s.queue_base)),
      rest_base_(std::move(s.rest_base)),
      api_base_(std::move(s.api_base)),
      fal_key_(std::move(key)),
      upload_cache_(std::make_shared<UploadCache>()) {}

Result<FalClient> FalClient::make(boost::asio::any_io_executor ex, std::string key, FalSettings settings) {
  quorvella_base::Secret secret(std::move(key));
  if (has_control(secret.reveal())) return Error::rejected(std::string(control_refusal));
  // All three bases must parse here, because auth treats a base without an origin as matching
  // nothing.
  for (const std::string* base : {&settings.queue_base, &settings.rest_base, &settings.api_base}) {
    auto o = http::origin_of(*base);
    if (!o || (o.value().scheme != "http" && o.value().scheme != "https"))
      return Error::other(fmt::format("fal's base address {} is not a web address", *base));
  }
  http::Client web(std::move(ex), http::Options{.connect_timeout = settings.connect_timeout, .timeout = settings.timeout, .ca_file = {}});
  return FalClient(std::move(web), std::move(settings), std::move(secret));
}

Result<http::Request> FalClient::auth(http::Request request) const {
  if (has_control(fal_key_.reveal())) return Error::rejected(std::string(control_refusal));
  auto target = http::origin_of(request.url);
  if (!target) return Error(target.error());
  bool ours = false;
  for (const std::string* base : {&queue_base_, &rest_base_, &api_base_}) {
    auto o = http::origin_of(*base);
    ours = ours || (o && o.value() == target.value());
  }
  if (!ours)
    return quorvella_base::HttpError{
        fmt::format("the fal key is only sent to fal's own addresses, not to {}", target.value().host)};
  // An Authorization header already in the request, in any letter case, goes first, so one alone
  // is sent.
  std::erase_if(request.headers, [](const auto& h) { return is_authorization(h.first); });
  request.header("Authorization", fmt::format("Key {}", fal_key_.reveal()));
  return request;
}

std::string FalClient::join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

std::optional<std::string> FalClient::cached_upload(std::string_view hash,
                                                    std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(upload_cache_->mutex);
  auto it = upload_cache_->entries.find(hash);
  // An entry aged exactly `upload_life` is already too old. It stays in the map until the same
  // hash is remembered again.
  if (it == upload_cache_->entries.end() || now - it->second.at >= upload_life) return std::nullopt;
  return it->second.url;
}

// Const because it changes the shared cache, not the client. A known hash gets the new address and
// time, so its life starts over.
void FalClient::remember_upload(std::string hash, std::string url, std::chrono::system_clock::time_point at) const {
  std::lock_guard lock(upload_cache_->mutex);
  upload_cache_->entries.insert_or_assign(std::move(hash), Upload{std::move(url), at});
}

}  // namespace quorvella_gen::fal
