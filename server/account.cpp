#include "server/account.hpp"

#include <zlib.h>

#include <array>
#include <cctype>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/ascii.hpp"
#include "base/blake3.hpp"
#include "base/json.hpp"
#include "server/tokens.hpp"

namespace quorvella_server {

Knob refusal(int status, std::string_view error) {
  return Knob::json(status, fmt::format(R"({{"error":"{}"}})", error));
}

const boost::json::string* text_of(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

std::optional<boost::json::object> object_body(const Recorded& r) {
  auto v = quorvella_base::json::parse_strict(r.body);
  if (!v || !v.value().is_object()) return std::nullopt;
  return v.value().get_object();
}

namespace {

// 5 × 7 glyphs, one row a byte (bit 4 the left column): A–Z, then 0–9, then "?".
constexpr std::array<std::array<std::uint8_t, 7>, 37> glyphs = {{
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},
}};

const std::array<std::uint8_t, 7>& glyph(char c) {
  const auto u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
  if (u >= 'A' && u <= 'Z') return glyphs[u - 'A'];
  if (u >= '0' && u <= '9') return glyphs[26 + (u - '0')];
  return glyphs[36];
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, std::string_view type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// A client that sends the API's own headers or a token here is wrong.
bool auth_headers_ok(const Recorded& r) {
  for (const auto& [name, value] : r.headers)
    if (name.starts_with("x-quorvella-") || name == "authorization") return false;
  auto version = r.header("x-app-version");
  return version && !version->empty();
}

std::string initial_png(char letter, std::uint32_t rgb, int width) {
  const auto& g = glyph(letter);
  const int scale = std::max(1, width / 10);
  const int left = (width - 5 * scale) / 2;
  const int top = (width - 7 * scale) / 2;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(width) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < width; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      const int gx = (x - left) / scale;
      const int gy = (y - top) / scale;
      const bool ink = x >= left && y >= top && gx < 5 && gy < 7 && ((g[gy] >> (4 - gx)) & 1) != 0;
      const std::uint32_t c = ink ? 0xFFFFFF : rgb;
      raw += static_cast<char>((c >> 16) & 0xFF);
      raw += static_cast<char>((c >> 8) & 0xFF);
      raw += static_cast<char>(c & 0xFF);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_SPEED);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(width));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

void Accounts::set_base(std::string base) {
  std::lock_guard g(mutex_);
  base_ = std::move(base);
}

std::string Accounts::new_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: no token can be safe
  return "qr1." + quorvella_base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

std::string Accounts::session_for(std::string_view user, std::string_view email, std::optional<std::string> name) {
  std::string token = new_token();
  {
    std::lock_guard g(mutex_);
    users_[std::string(user)] = User{std::string(email), std::move(name)};
    const std::uint64_t id = next_session_++;
    sessions_[id] = Session{std::string(user), token, false};
    issued_[token] = id;
  }
  if (on_session_) on_session_(std::string(user));
  return token;
}

std::optional<std::uint64_t> Accounts::session_of(std::string_view refresh_token) const {
  std::lock_guard g(mutex_);
  auto it = issued_.find(std::string(refresh_token));
  if (it == issued_.end()) return std::nullopt;
  return it->second;
}

bool Accounts::ended(std::uint64_t session) const {
  std::lock_guard g(mutex_);
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.ended;
}

std::string Accounts::picture_url(std::string_view user) const {
  std::lock_guard g(mutex_);
  return fmt::format("{}/pictures/{}.png", base_, user);
}

std::size_t Accounts::live_sessions() const {
  std::lock_guard g(mutex_);
  std::size_t n = 0;
  for (const auto& [id, s] : sessions_) n += s.ended ? 0 : 1;
  return n;
}

std::optional<Person> Accounts::person(std::string_view user) const {
  std::lock_guard g(mutex_);
  auto it = users_.find(std::string(user));
  if (it == users_.end()) return std::nullopt;
  return Person{it->first, it->second.email, it->second.name};
}

std::optional<Person> Accounts::person_by_email(std::string_view email) const {
  std::lock_guard g(mutex_);
  for (const auto& [id, u] : users_)
    if (quorvella_base::ascii::equal_nocase(u.email, email)) return Person{id, u.email, u.name};
  return std::nullopt;
}

std::vector<Person> Accounts::people() const {
  std::lock_guard g(mutex_);
  std::vector<Person> out;
  for (const auto& [id, u] : users_) out.push_back(Person{id, u.email, u.name});
  return out;
}

std::optional<Knob> Accounts::answer(const Recorded& r, const Tokens& tokens, std::chrono::seconds life) {
  if (r.path == "/v1/version") {
    if (r.method != "GET") return refusal(405, "method_not_allowed");
    return Knob::json(200, R"({"api":"1"})");
  }
  if (r.path.starts_with("/pictures/") && r.path.ends_with(".png") && r.method == "GET")
    return picture(std::string_view(r.path).substr(10, r.path.size() - 14));
  if (!r.path.starts_with("/v1/auth/")) return std::nullopt;
  if (!auth_headers_ok(r)) return refusal(400, "bad_request");
  if (r.method == "POST" && r.path == "/v1/auth/refresh") return refreshed(r, tokens, life);
  if (r.method == "POST" && r.path == "/v1/auth/signout") return signed_out(r);
  return refusal(404, "not_found");
}

Knob Accounts::refreshed(const Recorded& r, const Tokens& tokens, std::chrono::seconds life) {
  auto body = object_body(r);
  const boost::json::string* token = body ? text_of(*body, "refresh_token") : nullptr;
  if (!body || token == nullptr || text_of(*body, "device_id") == nullptr) return refusal(400, "bad_request");
  std::lock_guard g(mutex_);
  auto issued = issued_.find(std::string(*token));
  if (issued == issued_.end()) return refusal(401, "gone");
  Session& s = sessions_[issued->second];
  if (s.ended) return refusal(401, "gone");
  if (s.current != *token) {
    // A rotated-out token: someone else holds a copy, so the whole session goes.
    s.ended = true;
    return refusal(401, "reused");
  }
  s.current = new_token();
  issued_[s.current] = issued->second;
  const User& u = users_[s.user];
  boost::json::object user;
  user["id"] = s.user;
  user["email"] = u.email;
  if (u.name) user["name"] = *u.name;
  user["picture"] = fmt::format("{}/pictures/{}.png", base_, s.user);
  boost::json::object out;
  out["access_token"] = tokens.mint(s.user, life, issued->second);
  out["refresh_token"] = s.current;
  out["expires_in"] = life.count();
  out["user"] = std::move(user);
  return Knob::json(200, quorvella_base::json::write(out));
}

Knob Accounts::signed_out(const Recorded& r) {
  auto body = object_body(r);
  const boost::json::string* token = body ? text_of(*body, "refresh_token") : nullptr;
  if (token == nullptr) return refusal(400, "bad_request");
  std::lock_guard g(mutex_);
  if (auto issued = issued_.find(std::string(*token)); issued != issued_.end()) sessions_[issued->second].ended = true;
  return Knob::json(200, "{}");
}

Knob Accounts::picture(std::string_view user) {
  std::string letter = "?";
  {
    std::lock_guard g(mutex_);
    auto u = users_.find(std::string(user));
    if (u == users_.end()) return refusal(404, "not_found");
    const std::string& shown = u->second.name && !u->second.name->empty() ? *u->second.name : u->second.email;
    if (!shown.empty()) letter = shown.substr(0, 1);
  }
  const std::string hash = quorvella_base::blake3_hex(user);
  const auto rgb = static_cast<std::uint32_t>(std::stoul(hash.substr(0, 6), nullptr, 16)) & 0x7F7F7F;  // dark enough
  return Knob::text(200, initial_png(letter[0], rgb), "image/png");
}

}  // namespace quorvella_server
