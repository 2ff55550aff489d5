#include "server/blobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/blake3.hpp"
#include "base/json.hpp"

namespace quorvella_server {

namespace fs = std::filesystem;

namespace {

// "k=v&k=v" → the value of `key`.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::int64_t unix_now(const Clock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

Knob refused() { return Knob::text(403, "<Error><Code>AccessDenied</Code></Error>", "application/xml"); }

}  // namespace

void Blobs::open(std::optional<fs::path> folder, std::string key, Clock clock) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
  key_ = std::move(key);
  clock_ = std::move(clock);
  if (!folder_) return;
  // What an earlier run kept.
  std::error_code ec;
  for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 64 || !it->is_regular_file(ec)) continue;
    if (auto size = it->file_size(ec); !ec) sizes_[name] = size;
  }
}

std::string Blobs::put(std::string_view bytes) {
  std::string hash = quorvella_base::blake3_hex(bytes);
  std::lock_guard lock(mutex_);
  if (sizes_.contains(hash)) return hash;
  if (folder_) {
    // Written beside its place and renamed, so a kept blob is always whole.
    const fs::path dest = *folder_ / hash;
    const fs::path tmp = *folder_ / ("." + hash + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (std::string_view left = bytes; ok && !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (ok) fs::rename(tmp, dest, ec);
    if (!ok || ec) {
      fs::remove(tmp, ec);
      return hash;
    }
  } else {
    memory_[hash] = std::make_shared<const std::string>(bytes);
  }
  sizes_[hash] = bytes.size();
  return hash;
}

void Blobs::add_item(const std::string& project, const std::string& hash, const std::string& size, const std::string& blob,
                     std::string mime) {
  std::lock_guard lock(mutex_);
  items_[project + "|" + hash + "|" + size] = Item{blob, std::move(mime)};
}

void Blobs::add_file(const std::string& project, const std::string& rel, const std::string& blob, std::string mime) {
  std::lock_guard lock(mutex_);
  items_[project + "|rel:" + rel] = Item{blob, std::move(mime)};
}

void Blobs::knobs(const std::string& project, const std::string& item, AddressKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_[project + "|" + item] = std::move(knobs);
}

std::size_t Blobs::gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

std::string Blobs::sign(std::string_view text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return quorvella_base::to_hex(std::span<const std::uint8_t>(out, n));
}

std::optional<Knob> Blobs::view_urls(const std::string& user, const Recorded& r) {
  if (r.path != "/v1/blobs/view-urls") return std::nullopt;
  if (r.method != "POST") return Knob::json(405, R"({"error":"method_not_allowed"})");
  auto doc = quorvella_base::json::parse_strict(r.body);
  const boost::json::object* body = doc ? doc.value().if_object() : nullptr;
  const boost::json::value* project_v = body ? body->if_contains("project") : nullptr;
  const boost::json::value* items_v = body ? body->if_contains("items") : nullptr;
  if (!project_v || !project_v->is_string() || !items_v || !items_v->is_array())
    return Knob::json(400, R"({"error":"bad_request"})");
  const std::string project(project_v->as_string());
  if (admits_ && !admits_(user, project)) return Knob::json(403, R"({"error":"not_member"})");

  boost::json::array answers;
  std::lock_guard lock(mutex_);
  for (const auto& v : items_v->as_array()) {
    const auto* o = v.if_object();
    std::string key;
    if (o) {
      const auto* rel = o->if_contains("rel");
      const auto* hash = o->if_contains("hash");
      const auto* size = o->if_contains("size");
      if (rel && rel->is_string())
        key = "rel:" + std::string(rel->as_string());
      else if (hash && hash->is_string() && size && size->is_string())
        key = std::string(hash->as_string()) + "|" + std::string(size->as_string());
    }
    auto it = key.empty() ? items_.end() : items_.find(project + "|" + key);
    boost::json::object answer;
    if (it == items_.end() || !sizes_.contains(it->second.blob)) {
      answer["missing"] = true;
      answers.push_back(std::move(answer));
      continue;
    }
    const std::string item_key = project + "|" + key;
    AddressKnobs knobs;
    if (auto k = knobs_.find(item_key); k != knobs_.end()) knobs = k->second;
    const std::string id = fmt::format("a{}", ++next_address_);
    const std::int64_t expires = unix_now(clock_) + knobs.expiry.count();
    const std::string path = "/o/" + it->second.blob;
    const std::string sig = sign(fmt::format("GET\n{}\n{}\n{}", path, id, expires));
    addresses_[id] = Address{item_key, knobs, false};
    answer["url"] = fmt::format("{}{}?a={}&e={}&s={}", base_, path, id, expires, sig);
    answer["blob"] = knobs.blob ? *knobs.blob : it->second.blob;
    answer["bytes"] = sizes_[it->second.blob];
    answer["mime"] = it->second.mime;
    answers.push_back(std::move(answer));
  }
  boost::json::object out;
  out["items"] = std::move(answers);
  return Knob::json(200, quorvella_base::json::write(out));
}

std::optional<std::string> Blobs::bytes_of(const std::string& blob, std::uint64_t from, std::uint64_t to,
                                           std::uint64_t& total) const {
  auto size = sizes_.find(blob);
  if (size == sizes_.end()) return std::nullopt;
  total = size->second;
  if (total == 0 || from >= total) return std::string();
  to = std::min(to, total - 1);
  if (!folder_) return memory_.at(blob)->substr(from, to - from + 1);
  int fd = ::open((*folder_ / blob).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(to - from + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) return std::nullopt;
  return out;
}

std::optional<Knob> Blobs::object(const Recorded& r) {
  if (!r.path.starts_with("/o/")) return std::nullopt;
  if (r.method != "GET") return refused();
  const std::string blob = r.path.substr(3);
  const auto id = query_value(r.query, "a");
  const auto expires = query_value(r.query, "e");
  const auto sig = query_value(r.query, "s");
  std::lock_guard lock(mutex_);
  ++gets_;
  if (!id || !expires || !sig) return refused();
  const auto e = number(*expires);
  const std::string want = sign(fmt::format("GET\n{}\n{}\n{}", r.path, *id, *expires));
  if (!e || want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0) return refused();
  auto address = addresses_.find(*id);
  if (address == addresses_.end()) return refused();
  Address& a = address->second;
  if (static_cast<std::int64_t>(*e) < unix_now(clock_)) return refused();
  if (a.knobs.once && a.used) return refused();
  a.used = true;
  // The item's own count of refusals, shared by every address of it.
  if (auto k = knobs_.find(a.item); k != knobs_.end() && k->second.refuse > 0) {
    --k->second.refuse;
    return refused();
  }
  Knob answer;
  if (a.knobs.not_found) {
    answer = Knob::text(404, "<Error><Code>NoSuchKey</Code></Error>", "application/xml");
  } else {
    std::uint64_t total = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (auto h = r.header("range"); h && !a.knobs.whole && h->starts_with("bytes=")) {
      const std::string_view spec = std::string_view(*h).substr(6);
      const auto dash = spec.find('-');
      auto from = number(spec.substr(0, dash));
      auto to = dash == std::string_view::npos ? std::nullopt : number(spec.substr(dash + 1));
      if (from && to && *to >= *from) range = std::pair{*from, *to};
    }
    auto bytes = bytes_of(blob, range ? range->first : 0, range ? range->second : UINT64_MAX, total);
    if (!bytes) return Knob::text(404, "<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    if (range && range->first >= total) {
      answer = Knob::text(416, {}, {});
      answer.header("Content-Range", fmt::format("bytes */{}", total));
    } else if (range) {
      const std::uint64_t last = range->first + bytes->size() - 1;
      answer = Knob::text(206, std::move(*bytes), "application/octet-stream");
      answer.header("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, total));
    } else {
      answer = Knob::text(200, std::move(*bytes), "application/octet-stream");
    }
    answer.header("ETag", "\"" + blob.substr(0, 32) + "\"");
  }
  answer.delay = a.knobs.slow;
  answer.hold = a.knobs.silent;
  if (a.knobs.drop && answer.body.size() > 1) {
    answer.short_by = answer.body.size() / 2;
    answer.body.resize(answer.body.size() - answer.short_by);
  }
  return answer;
}

}  // namespace quorvella_server
