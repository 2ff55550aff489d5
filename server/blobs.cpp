/*
 * Keeps blobs under their BLAKE3 hash, in a folder or in memory, and gives signed, expiring
 * addresses to read and to upload them. A reader asks for view addresses and fetches them as
 * objects. A writer begins a save, PUTs its bytes to the addresses given, then commits, which
 * joins the parts, checks them against the hash and ties the item to the blob. Items and saves are
 * shared under one mutex and written to the store as one document; opening and attaching load what
 * an earlier run kept. Knobs script delays, refusals and odd answers.
 */
#include "server/blobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "server/store.hpp"

namespace quorvella_server {

namespace fs = std::filesystem;

namespace {

// "k=v&k=v" → the value of `key`.
std::optional<std::string> raw_query_value(std::string_view query, std::string_view key) {
  // The first match wins, and nothing is percent-decoded: "a=1&a=2" gives "1" for "a". A pair
  // without "=" is passed over.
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

// The whole text must be digits that fit 64 bits: "", "-1", "12x" and an overflowing number all
// give none.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unset clock means the system's, so expiry can be run on a clock of the caller's.
std::int64_t unix_now(const Clock& clock) {
  const auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// One answer for a bad signature, an expired address and an unknown save alike; the caller isn't
// told which check failed.
Knob refused() { return Knob::text(403, "<Error><Code>AccessDenied</Code></Error>", "application/xml"); }

}  // namespace

// Without a folder the blobs live in memory_ and end with the process.
void Blobs::open(std::optional<fs::path> folder, std::string key, Clock clock) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
  key_ = std::move(key);
  clock_ = std::move(clock);
  if (!folder_) return;
  // What an earlier run kept.
  std::error_code ec;
  // The error_code forms don't throw: a folder that can't be listed just ends the loop.
  for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A blob's name is the 64 hex digits of its hash. This passes over the "saves" folder and a
    // leftover ".{hash}.tmp", which has 69 characters.
    if (name.size() != 64 || !it->is_regular_file(ec)) continue;
    if (auto size = it->file_size(ec); !ec) sizes_[name] = size;
  }
}

// Gives the hash even when the bytes couldn't be kept, so a caller who needs them held must look
// in sizes_ afterwards, as commit does. Bytes already held are not written again.
std::string Blobs::put(std::string_view bytes) {
  std::string hash = quorvella_base::blake3_hex(bytes);
  std::lock_guard lock(mutex_);
  if (sizes_.contains(hash)) return hash;
  if (folder_) {
    // Written beside its place and renamed, so a kept blob is always whole.
    const fs::path dest = *folder_ / hash;
    const fs::path tmp = *folder_ / ("." + hash + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    // A write may take fewer bytes than asked, so it goes on with the rest. An interrupted call is
    // repeated, and a write of zero bytes counts as EIO so the loop can't spin.
    for (std::string_view left = bytes; err == 0 && !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        err = n < 0 ? errno : EIO;
      else
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (err == 0) fs::rename(tmp, dest, ec);
    if (err != 0 || ec) {
      // Not recorded as held: a commit that needed it answers so.
      spdlog::warn("server: couldn't keep a blob of {} bytes: {}", bytes.size(), err != 0 ? std::strerror(err) : ec.message());
      fs::remove(tmp, ec);
      return hash;
    }
  } else {
    memory_[hash] = std::make_shared<const std::string>(bytes);
  }
  // Recorded last, when the bytes are in place: an entry in sizes_ is what the other methods take
  // as "held".
  sizes_[hash] = bytes.size();
  return hash;
}

void Blobs::add_item(const std::string& project, const std::string& hash, const std::string& size, const std::string& blob,
                     std::string mime) {
  std::lock_guard lock(mutex_);
  // The key "project|hash|size" must be spelled as view_urls builds it from a request. Adding the
  // same item again replaces its blob.
  items_[project + "|" + hash + "|" + size] = Item{blob, std::move(mime)};
  keep_locked();
}

void Blobs::add_file(const std::string& project, const std::string& rel, const std::string& blob, std::string mime) {
  std::lock_guard lock(mutex_);
  // The "rel:" mark keeps items named by path apart from those named by hash and size.
  items_[project + "|rel:" + rel] = Item{blob, std::move(mime)};
  keep_locked();
}

void Blobs::knobs(const std::string& project, const std::string& item, AddressKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_[project + "|" + item] = std::move(knobs);
}

std::size_t Blobs::gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

std::size_t Blobs::addresses_kept() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

// HMAC-SHA256 in hex. It takes no lock, and object calls it for a PUT before locking, so open must
// have set key_ before requests are served.
std::string Blobs::sign(std::string_view text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return quorvella_base::to_hex(std::span<const std::uint8_t>(out, n));
}

// None for another path, so the caller can try its other routes. The answers stand in the order of
// the items asked, one for each.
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
  // The membership callback runs before the lock is taken, so it may call back into this class.
  // When it isn't set, everyone is admitted.
  if (admits_ && !admits_(user, project)) return Knob::json(403, R"({"error":"not_member"})");

  boost::json::array answers;
  std::lock_guard lock(mutex_);
  for (const auto& v : items_v->as_array()) {
    const auto* o = v.if_object();
    // Stays empty for an item of an unknown shape, which view_locked then answers as missing; the
    // rest of the request still gets its addresses.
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
    answers.push_back(view_locked(project, key));
  }
  boost::json::object out;
  out["items"] = std::move(answers);
  return Knob::json(200, quorvella_base::json::write(out));
}

// The caller holds mutex_. An item counts as missing both when it isn't known and when its blob
// isn't held, so no address is given for bytes that can't be served.
boost::json::object Blobs::view_locked(const std::string& project, const std::string& key) {
  auto it = key.empty() ? items_.end() : items_.find(project + "|" + key);
  boost::json::object answer;
  if (it == items_.end() || !sizes_.contains(it->second.blob)) {
    answer["missing"] = true;
    return answer;
  }
  const std::string item_key = project + "|" + key;
  AddressKnobs knobs;
  // The address keeps its own copy of the knobs, so a later change leaves addresses already given
  // as they were, apart from the count of refusals.
  if (auto k = knobs_.find(item_key); k != knobs_.end()) knobs = k->second;
  const std::string id = fmt::format("a{}", ++next_address_);
  const std::int64_t expires = unix_now(clock_) + knobs.expiry.count();
  const std::string path = "/o/" + it->second.blob;
  // object rebuilds this same text from the request: method, path, id and expiry, one a line. A
  // change here must be made there too.
  const std::string sig = sign(fmt::format("GET\n{}\n{}\n{}", path, id, expires));
  // Swept before the new address goes in, so the sweep can't take it.
  prune_locked();
  addresses_[id] = Address{item_key, knobs, false, expires};
  answer["url"] = fmt::format("{}{}?a={}&e={}&s={}", base_, path, id, expires, sig);
  // A knob can name another blob here than the one the URL leads to.
  answer["blob"] = knobs.blob ? *knobs.blob : it->second.blob;
  answer["bytes"] = sizes_[it->second.blob];
  answer["mime"] = it->second.mime;
  return answer;
}

void Blobs::prune_locked() {
  // Swept when the map has doubled since the last sweep, so each address costs O(1) on average.
  if (addresses_.size() < std::max<std::size_t>(1024, 2 * kept_after_sweep_)) return;
  const std::int64_t now = unix_now(clock_);
  // An address expiring this very second stays, in step with object, which refuses it from the
  // next second on.
  std::erase_if(addresses_, [now](const auto& a) { return a.second.expires < now; });
  // With 3000 left the next sweep comes at 6000 addresses; with 100 left it waits for 1024.
  kept_after_sweep_ = addresses_.size();
}

// `item` is the key without its project, as view_urls makes it: "hash|size" or "rel:path".
std::optional<boost::json::object> Blobs::view(const std::string& user, const std::string& project, const std::string& item) {
  if (admits_ && !admits_(user, project)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return view_locked(project, item);
}

// Both ends are inclusive, and the caller holds mutex_. `total` is set for any held blob, even
// when the start lies past the end and the result is empty, so that object can put it in a 416.
std::optional<std::string> Blobs::bytes_of(const std::string& blob, std::uint64_t from, std::uint64_t to,
                                           std::uint64_t& total) const {
  auto size = sizes_.find(blob);
  if (size == sizes_.end()) return std::nullopt;
  total = size->second;
  if (total == 0 || from >= total) return std::string();
  // For a blob of 10 bytes, 4 to 99 becomes 4 to 9, which is 6 bytes. It also turns the UINT64_MAX
  // of a request without a range into the last byte.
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
  // A file shorter than its recorded size gives none, not a short answer.
  if (got != out.size()) return std::nullopt;
  return out;
}

std::optional<Knob> Blobs::object(const Recorded& r) {
  if (!r.path.starts_with("/o/")) return std::nullopt;
  if (r.path.starts_with("/o/up/")) {
    // "/o/up/{save}/{n}", presigned for PUT.
    const std::string rest = r.path.substr(6);
    // "/o/up/sv3/2" leaves "sv3/2": save "sv3", part 2.
    const auto slash = rest.find('/');
    const auto n = slash == std::string::npos ? std::nullopt : number(std::string_view(rest).substr(slash + 1));
    const auto id = raw_query_value(r.query, "a");
    const auto expires = raw_query_value(r.query, "e");
    const auto sig = raw_query_value(r.query, "s");
    if (r.method != "PUT" || !n || !id || !expires || !sig) return refused();
    const auto e = number(*expires);
    // Signed over the expiry as it was sent, not as parsed, so another spelling of the same number
    // doesn't match.
    const std::string want = sign(fmt::format("PUT\n{}\n{}\n{}", r.path, *id, *expires));
    // The lengths are compared first because CRYPTO_memcmp reads that many bytes of both. Its time
    // doesn't depend on where they differ.
    if (!e || want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0) return refused();
    // Looked at after the signature, so the expiry is known to be one given with this path and id.
    if (static_cast<std::int64_t>(*e) < unix_now(clock_)) return refused();
    // Called without the lock, as upload takes it itself.
    return upload(r, rest.substr(0, slash), *n);
  }
  if (r.method != "GET") return refused();
  const std::string blob = r.path.substr(3);
  const auto id = raw_query_value(r.query, "a");
  const auto expires = raw_query_value(r.query, "e");
  const auto sig = raw_query_value(r.query, "s");
  std::lock_guard lock(mutex_);
  // Counts every GET under "/o/", refused ones too.
  ++gets_;
  if (!id || !expires || !sig) return refused();
  const auto e = number(*expires);
  const std::string want = sign(fmt::format("GET\n{}\n{}\n{}", r.path, *id, *expires));
  if (!e || want.size() != sig->size() || CRYPTO_memcmp(want.data(), sig->data(), want.size()) != 0) return refused();
  // Unlike a PUT address, a read address must still be in the map, which holds its knobs and
  // whether it was used.
  auto address = addresses_.find(*id);
  if (address == addresses_.end()) return refused();
  Address& a = address->second;
  if (static_cast<std::int64_t>(*e) < unix_now(clock_)) return refused();
  if (a.knobs.once && a.used) return refused();
  // Set before the refusals below, so a one-time address is used up even by a try that is refused.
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
    // Only a range with both ends, such as "bytes=0-99", is followed. "bytes=5-", "bytes=-5" and
    // lists of ranges leave this empty, and the whole blob is sent with 200.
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
      // Taken from the bytes read, not from the range asked: "bytes=4-99" of 10 bytes answers
      // "bytes 4-9/10". The branch above has ruled out an empty result, so the subtraction can't
      // wrap.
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
    // Cuts off half, rounded down, and records how much: a body of 9 bytes keeps 5, with short_by
    // 4. A body of one byte is left whole.
    answer.short_by = answer.body.size() / 2;
    answer.body.resize(answer.body.size() - answer.short_by);
  }
  return answer;
}

}  // namespace quorvella_server

namespace quorvella_server {

namespace {

// A file of up to 16 MiB goes in one PUT and a larger one in parts of 8 MiB, so a file in parts
// has at least three: 16 MiB and one byte makes 8, 8 and the last byte.
constexpr std::uint64_t one_put_limit = 16u << 20;
constexpr std::uint64_t part_size = 8u << 20;
// The object store's own limits: a file of at most 10,000 parts (about 78 GiB), and one request
// asking for at most 100 files and 10,000 addresses in all, so no answer grows past a few MB.
constexpr std::uint64_t most_parts = 10'000;
constexpr std::uint64_t most_bytes = most_parts * part_size;
constexpr std::size_t most_items = 100;
constexpr std::string_view kept_saves = "blob_saves";

// Rounds up without adding to `bytes`, so it can't overflow: 20 MiB gives 3, 16 MiB gives 2, and 0
// gives 0.
std::uint64_t parts_of(std::uint64_t bytes) { return bytes / part_size + (bytes % part_size != 0 ? 1 : 0); }

// The answer carries the limits, so a client can split its request to fit.
Knob too_large() {
  return Knob::json(413, fmt::format(R"({{"error":"too_large","most_bytes":{},"most_items":{},"most_parts":{}}})",
                                     most_bytes, most_items, most_parts));
}

// Boost.JSON holds a number as signed or unsigned depending on its size, so both are taken.
// Negative numbers and fractions give none.
std::optional<std::uint64_t> json_count(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Absent, not a text and empty all come back as empty, which is how the callers test for a missing
// field.
std::string text_at(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

Knob malformed() { return Knob::json(400, R"({"error":"bad_request"})"); }

}  // namespace

// Loads the items and the unfinished saves. A store that holds nothing yet is a success; a text
// that doesn't read is an error, not an empty start, since the next keep_locked would write over
// it.
quorvella_base::Outcome<void, std::string> Blobs::attach(Store& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  auto text = store.kept(kept_saves);
  if (!text) return text.error();
  if (!text.value()) return quorvella_base::outcome::success();
  auto doc = quorvella_base::json::parse_strict(*text.value());
  const auto* o = doc ? doc.value().if_object() : nullptr;
  if (!o) return std::string("the kept saves don't read");
  // at, the as_ calls and stoull throw on a wrong shape, and the catch makes one error of them
  // all.
  try {
    // Counting goes on from the kept number, so a new save doesn't take the id, and with it the
    // parts folder, of one still open.
    next_save_ = json_count(o->if_contains("next")).value_or(0);
    for (const auto& [key, v] : o->at("items").as_object()) {
      const auto& item = v.as_object();
      items_[std::string(key)] = Item{text_at(item, "blob"), text_at(item, "mime")};
    }
    for (const auto& [id, v] : o->at("saves").as_object()) {
      const auto& s = v.as_object();
      Save save{text_at(s, "project"), text_at(s, "item"), text_at(s, "hash"), json_count(s.if_contains("bytes")).value_or(0),
                text_at(s, "mime"), s.at("whole").as_bool(), {}};
      // JSON keys are texts, so the part numbers are turned back from what keep_locked wrote.
      for (const auto& [n, tag] : s.at("tags").as_object())
        save.tags[std::stoull(std::string(n))] = std::string(tag.as_string());
      saves_[std::string(id)] = std::move(save);
    }
  } catch (const std::exception&) {
    return std::string("the kept saves don't read");
  }
  return quorvella_base::outcome::success();
}

// The caller holds mutex_. The whole document is written anew at each change, and nothing is
// written before attach. A failure is only logged: the change stands in memory. Knobs, pending
// counts and read addresses are not part of it.
void Blobs::keep_locked() {
  if (!store_) return;
  boost::json::object items;
  for (const auto& [key, item] : items_) items[key] = boost::json::object{{"blob", item.blob}, {"mime", item.mime}};
  boost::json::object saves;
  for (const auto& [id, s] : saves_) {
    boost::json::object tags;
    for (const auto& [n, tag] : s.tags) tags[std::to_string(n)] = tag;
    saves[id] = boost::json::object{{"bytes", s.bytes}, {"hash", s.hash},   {"item", s.item}, {"mime", s.mime},
                                    {"project", s.project}, {"tags", std::move(tags)}, {"whole", s.whole}};
  }
  boost::json::object doc{{"items", std::move(items)}, {"next", next_save_}, {"saves", std::move(saves)}};
  if (auto kept = store_->keep(kept_saves, quorvella_base::json::write(doc)); !kept) spdlog::warn("server: {}", kept.error());
}

// From now on new_saves answers this file with the reason in place of a save.
void Blobs::later(const std::string& project, const std::string& hash, std::string reason) {
  std::lock_guard lock(mutex_);
  later_[project + "|" + hash] = std::move(reason);
}

// Replaces the item's whole list; upload takes one matching entry out for each PUT.
void Blobs::put_knobs(const std::string& project, const std::string& item, std::vector<PutKnob> knobs) {
  std::lock_guard lock(mutex_);
  put_knobs_[project + "|" + item] = std::move(knobs);
}

// The next `n` commits of the item are answered 202 before one is carried out.
void Blobs::pending(const std::string& project, const std::string& item, int n) {
  std::lock_guard lock(mutex_);
  pending_[project + "|" + item] = n;
}

// None also for a known item whose bytes aren't held.
std::optional<std::string> Blobs::held(const std::string& project, const std::string& item) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(project + "|" + item);
  if (it == items_.end() || !sizes_.contains(it->second.blob)) return std::nullopt;
  return it->second.blob;
}

std::size_t Blobs::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

std::size_t Blobs::saves() const {
  std::lock_guard lock(mutex_);
  return saves_begun_;
}

// Asks within one project, so a blob that only another project has isn't reported. The map is
// ordered, so the project's keys lie together, and the "|" keeps "p" from matching "p2".
bool Blobs::holds_locked(const std::string& project, const std::string& hash) const {
  if (!sizes_.contains(hash)) return false;
  const std::string prefix = project + "|";
  for (auto it = items_.lower_bound(prefix); it != items_.end() && it->first.starts_with(prefix); ++it)
    if (it->second.blob == hash) return true;
  return false;
}

// A PUT address is checked by its signature and expiry alone: nothing of it is kept.
std::string Blobs::address(const std::string& method, const std::string& path) {
  // Advances the shared counter, so the caller must hold mutex_.
  const std::string id = fmt::format("a{}", ++next_address_);
  const std::int64_t expires = unix_now(clock_) + 900;
  const std::string sig = sign(fmt::format("{}\n{}\n{}\n{}", method, path, id, expires));
  return fmt::format("{}{}?a={}&e={}&s={}", base_, path, id, expires, sig);
}

// A whole save has the single part 0, and `parts` is ignored; otherwise parts count from 1. The
// caller holds mutex_.
boost::json::object Blobs::addresses_of(const std::string& id, const Save& save, const std::vector<std::uint64_t>& parts) {
  boost::json::object out;
  if (save.whole) {
    out["save"] = id;
    out["url"] = address("PUT", "/o/up/" + id + "/0");
    return out;
  }
  const std::uint64_t count = parts_of(save.bytes);
  // The set sorts the numbers and drops duplicates, and those out of range are passed over: for 20
  // MiB, asking for 3, 1, 3 and 9 gives addresses for 1 and 3.
  std::set<std::uint64_t> asked;
  for (std::uint64_t n : parts)
    if (n >= 1 && n <= count) asked.insert(n);
  boost::json::array list;
  for (std::uint64_t n : asked)
      list.push_back(boost::json::object{{"n", n}, {"url", address("PUT", fmt::format("/o/up/{}/{}", id, n))}});
  out["parts"] = std::move(list);
  out["save"] = id;
  return out;
}

std::optional<Knob> Blobs::saving(const std::string& user, const Recorded& r) {
  if (r.path != "/v1/blobs/upload-urls" && r.path != "/v1/blobs/commit" && r.path != "/v1/blobs/check") return std::nullopt;
  if (r.method != "POST") return Knob::json(405, R"({"error":"method_not_allowed"})");
  auto doc = quorvella_base::json::parse_strict(r.body);
  const boost::json::object* body = doc ? doc.value().if_object() : nullptr;
  if (!body) return malformed();
  if (r.path == "/v1/blobs/commit") return commit(user, *body);
  if (r.path == "/v1/blobs/check") return check(user, *body);
  // A "save" text makes this a request for fresh addresses of a save already begun; without it new
  // saves are started.
  if (const auto* save = body->if_contains("save"); save && save->is_string())
    return ask_again(user, std::string(save->as_string()), body->if_contains("parts"));
  const auto* project = body->if_contains("project");
  const auto* items = body->if_contains("items");
  if (!project || !project->is_string() || !items || !items->is_array()) return malformed();
  return new_saves(user, std::string(project->as_string()), items->as_array());
}

// Goes through the items twice: the first pass can still refuse the whole request, the second
// makes the saves and relies on the fields being there.
Knob Blobs::new_saves(const std::string& user, const std::string& project, const boost::json::array& items) {
  if (writes_ && !writes_(user, project)) return Knob::json(403, R"({"error":"not_allowed"})");
  // Checked whole before anything is kept.
  if (items.size() > most_items) return too_large();
  std::uint64_t addresses = 0;
  for (const auto& v : items) {
    const auto* o = v.if_object();
    const auto bytes = o ? json_count(o->if_contains("bytes")) : std::nullopt;
    if (!o || !bytes || text_at(*o, "hash").empty()) return malformed();
    // Comes before the sum, so with at most 100 items of at most 10,000 parts the total can't
    // overflow.
    if (*bytes > most_bytes) return too_large();
    // A file of 10 MiB counts as 1 address, one of 20 MiB as 3.
    addresses += *bytes <= one_put_limit ? 1 : parts_of(*bytes);
  }
  if (addresses > most_parts) return too_large();
  boost::json::array answers;
  std::lock_guard lock(mutex_);
  for (const auto& v : items) {
    const auto* o = v.if_object();
    const auto bytes = json_count(o->if_contains("bytes"));
    const std::string hash = text_at(*o, "hash");
    std::string item;
    // The item to be tied at commit: the one "of" names by hash and size, else a path, else the
    // file's own hash. The spelling matches the keys of add_item and add_file.
    if (const auto* of = o->if_contains("of"); of && of->is_object())
      item = text_at(of->as_object(), "hash") + "|" + text_at(of->as_object(), "size");
    else if (const auto* rel = o->if_contains("rel"); rel && rel->is_string())
      item = "rel:" + std::string(rel->as_string());
    else
      item = hash + "|o";
    boost::json::object answer;
    // Nothing to send only when this very item already leads to these bytes. A blob held under
    // another item alone still gets a save.
    if (auto held = items_.find(project + "|" + item); held != items_.end() && held->second.blob == hash && sizes_.contains(hash)) {
      answer["have"] = true;
    } else if (auto later = later_.find(project + "|" + hash); later != later_.end()) {
      answer["later"] = later->second;
    } else {
      const std::string id = fmt::format("sv{}", ++next_save_);
      Save save{project, item, hash, *bytes, text_at(*o, "mime"), *bytes <= one_put_limit, {}};
      std::vector<std::uint64_t> all;
      // Doesn't run for a whole save, whose one address needs no list.
      for (std::uint64_t n = 1; !save.whole && n <= parts_of(*bytes); ++n) all.push_back(n);
      // Must come before the move below, as it reads the save.
      answer = addresses_of(id, save, all);
      saves_[id] = std::move(save);
      ++saves_begun_;
    }
    answers.push_back(std::move(answer));
  }
  // Written after the loop, so a request for many files costs one write, and before the addresses
  // are answered.
  keep_locked();
  boost::json::object out;
  out["items"] = std::move(answers);
  return Knob::json(200, quorvella_base::json::write(out));
}

Knob Blobs::ask_again(const std::string& user, const std::string& id, const boost::json::value* parts) {
  std::unique_lock lock(mutex_);
  auto it = saves_.find(id);
  if (it == saves_.end()) return Knob::json(404, R"({"error":"no_such_save"})");
  const std::string project = it->second.project;
  // The lock is let go while the callback runs. The save may be committed or dropped meanwhile, so
  // it is looked up again and the old iterator isn't used.
  lock.unlock();
  if (writes_ && !writes_(user, project)) return Knob::json(403, R"({"error":"not_allowed"})");
  lock.lock();
  it = saves_.find(id);
  if (it == saves_.end()) return Knob::json(404, R"({"error":"no_such_save"})");
  std::vector<std::uint64_t> asked;
  if (parts && parts->is_array())
    for (const auto& n : parts->as_array())
      if (auto v = json_count(&n)) asked.push_back(*v);
  return Knob::json(200, quorvella_base::json::write(addresses_of(id, it->second, asked)));
}

Knob Blobs::upload(const Recorded& r, const std::string& id, std::uint64_t n) {
  // Points into saves_, so it may be used only inside the first locked block.
  Save* save = nullptr;
  {
    std::lock_guard lock(mutex_);
    ++puts_;
    auto it = saves_.find(id);
    if (it == saves_.end()) return refused();
    save = &it->second;
    const std::string item = save->project + "|" + save->item;
    // The file's scripted answers, one a PUT.
    if (auto k = put_knobs_.find(item); k != put_knobs_.end()) {
      auto& list = k->second;
      // An entry without a part number fits any part; the first that fits is used and removed.
      auto match = std::find_if(list.begin(), list.end(), [&](const PutKnob& p) { return !p.n || *p.n == n; });
      if (match != list.end()) {
        PutKnob knob = *match;
        list.erase(match);
        Knob answer = knob.status != 0 ? Knob::text(knob.status, {}, {}) : Knob::empty(200);
        if (knob.hang) answer.hold = true;
        if (knob.status == 0 || (knob.status >= 200 && knob.status < 300)) {
          // The literal is split so that "cd" isn't read as more digits of the \x01 escape.
          if (knob.tag == PutKnob::Tag::control) answer.header("ETag", "\"ab\x01" "cd\"");
          if (knob.tag == PutKnob::Tag::blake3) answer.header("ETag", "\"" + quorvella_base::blake3_hex(r.body) + "\"");
        }
        // A scripted answer returns here with nothing stored. Only a plain BLAKE3 knob goes on,
        // since the normal path below answers with that tag anyway.
        if (knob.status != 0 || knob.hang || knob.tag != PutKnob::Tag::blake3) return answer;
      }
    }
    // A whole save takes part 0 alone; one of 20 MiB takes 1 to 3.
    if ((save->whole && n != 0) || (!save->whole && (n == 0 || n > parts_of(save->bytes))))
      return Knob::text(400, "<Error><Code>InvalidPart</Code></Error>", "application/xml");
    if (r.body.size() > (save->whole ? one_put_limit : part_size))
      return Knob::text(400, "<Error><Code>EntityTooLarge</Code></Error>", "application/xml");
  }
  // keep_part locks for itself, so the block above had to end first.
  if (!keep_part(id, n, r.body)) return Knob::text(500, "<Error><Code>InternalError</Code></Error>", "application/xml");
  const std::string tag = "\"" + quorvella_base::blake3_hex(r.body) + "\"";
  {
    std::lock_guard lock(mutex_);
    // Looked up again, since a commit may have ended the save in between. The tag is recorded
    // after the bytes are in place, so a tag stands for a part that was stored.
    if (auto it = saves_.find(id); it != saves_.end()) {
      it->second.tags[n] = tag;
      keep_locked();
    }
  }
  Knob answer = Knob::empty(200);
  answer.header("ETag", tag);
  return answer;
}

// Sending a part again replaces it. On disk it is written beside its place and renamed, so a
// failed PUT leaves an earlier copy of the part as it was.
bool Blobs::keep_part(const std::string& id, std::uint64_t n, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!folder_) {
    parts_memory_[fmt::format("{}/{}", id, n)] = std::string(bytes);
    return true;
  }
  const fs::path dir = *folder_ / "saves" / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  fs::permissions(*folder_ / "saves", fs::perms::owner_all, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  const fs::path tmp = dir / fmt::format(".{}.tmp", n);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (std::string_view left = bytes; ok && !left.empty();) {
    const ssize_t w = ::write(fd, left.data(), left.size());
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) left.remove_prefix(static_cast<std::size_t>(w));
  }
  if (fd >= 0) ::close(fd);
  if (ok) fs::rename(tmp, dir / std::to_string(n), ec);
  if (!ok || ec) fs::remove(tmp, ec);
  return ok && !ec;
}

// Takes no lock; commit holds it around the call. None when the part is absent or comes out
// shorter than its size.
std::optional<std::string> Blobs::part_bytes(const std::string& id, std::uint64_t n) const {
  const std::string key = fmt::format("{}/{}", id, n);
  if (!folder_) {
    auto it = parts_memory_.find(key);
    if (it == parts_memory_.end()) return std::nullopt;
    return it->second;
  }
  std::error_code ec;
  const fs::path p = *folder_ / "saves" / id / std::to_string(n);
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got != out.size()) return std::nullopt;
  return out;
}

void Blobs::drop_save_locked(const std::string& id) {
  saves_.erase(id);
  // With the slash, dropping "sv1" leaves the parts of "sv12" alone.
  const std::string prefix = id + "/";
  for (auto it = parts_memory_.lower_bound(prefix); it != parts_memory_.end() && it->first.starts_with(prefix);)
    it = parts_memory_.erase(it);
  if (folder_) {
    std::error_code ec;
    fs::remove_all(*folder_ / "saves" / id, ec);
  }
  // Also writes whatever the caller changed just before, such as the item that commit has tied.
  keep_locked();
}

// Ends a save in one of two ways: the item now leads to the joined blob, or the hash didn't fit
// and the save is dropped. Every other answer leaves the save for another try.
Knob Blobs::commit(const std::string& user, const boost::json::object& body) {
  const std::string id = text_at(body, "save");
  const auto* parts_v = body.if_contains("parts");
  if (id.empty() || !parts_v || !parts_v->is_array()) return malformed();
  Save save;
  {
    std::lock_guard lock(mutex_);
    auto it = saves_.find(id);
    if (it == saves_.end()) return Knob::json(404, R"({"error":"no_such_save"})");
    // A copy, so the callback and the checks below run without the lock.
    save = it->second;
  }
  if (writes_ && !writes_(user, save.project)) return Knob::json(403, R"({"error":"not_allowed"})");
  const std::string item = save.project + "|" + save.item;
  {
    std::lock_guard lock(mutex_);
    if (auto p = pending_.find(item); p != pending_.end() && p->second > 0) {
      --p->second;
      return Knob::json(202, R"({"pending":true})");
    }
  }
  // The parts in the order listed, each the bytes its tag names.
  std::vector<std::uint64_t> order;
  // A whole save is committed with an empty list of parts, and its bytes are part 0.
  if (save.whole) {
    if (!parts_v->as_array().empty()) return malformed();
    order.push_back(0);
  } else {
    for (const auto& p : parts_v->as_array()) {
      const auto* o = p.if_object();
      const auto n = o ? json_count(o->if_contains("n")) : std::nullopt;
      if (!n) return malformed();
      // The tag must equal the ETag given by upload, quotes included. If the part was sent again
      // with other bytes, the older tag no longer matches.
      auto tag = save.tags.find(*n);
      if (tag == save.tags.end() || tag->second != text_at(*o, "etag"))
        return Knob::json(400, R"({"error":"part_mismatch"})");
      order.push_back(*n);
    }
    if (save.bytes == 0 && order.empty()) order.clear();
  }
  quorvella_base::Blake3 hasher;
  std::uint64_t total = 0;
  std::string joined;
  for (std::uint64_t n : order) {
    std::optional<std::string> bytes;
    {
      std::lock_guard lock(mutex_);
      bytes = part_bytes(id, n);
    }
    if (!bytes) return Knob::json(400, R"({"error":"part_missing"})");
    hasher.update(std::string_view(*bytes));
    total += bytes->size();
    joined += *bytes;
  }
  // A list that leaves out a part or has them in another order ends here too: parts 1 and 2 of a
  // 20 MiB file make 16 MiB. The save is gone after this, and the client has to begin a new one.
  if (hasher.hex() != save.hash || total != save.bytes) {
    std::lock_guard lock(mutex_);
    drop_save_locked(id);
    return Knob::json(422, R"({"error":"hash_mismatch"})");
  }
  // put takes the lock itself, so it is called before the lock below.
  const std::string blob = put(joined);
  std::lock_guard lock(mutex_);
  // Not kept (the disk refused it): the save stays, for the same commit to be tried again.
  if (!sizes_.contains(blob)) return Knob::json(500, R"({"error":"not_kept"})");
  // Set before the save is dropped, so the one write in drop_save_locked holds both changes.
  items_[item] = Item{blob, save.mime};
  drop_save_locked(id);
  return Knob::json(200, R"({"saved":true})");
}

// Needs membership only, not the right to write. Hashes that aren't held, and entries that aren't
// texts, are left out of the answer.
Knob Blobs::check(const std::string& user, const boost::json::object& body) {
  const std::string project = text_at(body, "project");
  const auto* hashes = body.if_contains("hashes");
  if (project.empty() || !hashes || !hashes->is_array()) return malformed();
  if (admits_ && !admits_(user, project)) return Knob::json(403, R"({"error":"not_member"})");
  boost::json::array have;
  std::lock_guard lock(mutex_);
  for (const auto& h : hashes->as_array())
    if (h.is_string() && holds_locked(project, std::string(h.as_string()))) have.push_back(h);
  return Knob::json(200, quorvella_base::json::write(boost::json::object{{"have", std::move(have)}}));
}

}  // namespace quorvella_server
