/*
 * Renews and ends sign-in sessions, and serves the API version and a drawn picture for each user.
 * answer() picks the handler from the path; the handlers work through Store on users, sessions and
 * session_tokens, which keeps the hash of each refresh token a session has had. session_for()
 * starts a session with its first token, and refreshed() replaces that token at each renewal and
 * ends the session if a replaced one turns up again. A failed store call is logged and becomes a
 * fallback value or a 500 answer. The mutex guards base_, the address the picture links start
 * with.
 */
#include "server/account.hpp"

#include <zlib.h>

#include <array>
#include <cctype>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "server/sql.hpp"
#include "server/store.hpp"
#include "server/tokens.hpp"

namespace quorvella_server {

// The doubled braces are fmt's escape for single ones, so refusal(404, "not_found") has the body
// {"error":"not_found"}. error goes in unescaped and must be a plain code without quotes or
// backslashes.
Knob refusal(int status, std::string_view error) {
  return Knob::json(status, fmt::format(R"({{"error":"{}"}})", error));
}

// Null both for a missing key and for a value that isn't a string. The pointer leads into o and is
// good only while o lives unchanged.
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
  // toupper is defined only for values of unsigned char and EOF, so a char that may be negative
  // has to be cast first.
  const auto u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
  if (u >= 'A' && u <= 'Z') return glyphs[u - 'A'];
  // The digits follow the 26 letters: '7' is at 26 + 7 = 33. Other characters fall through to the
  // last glyph, 36.
  if (u >= '0' && u <= '9') return glyphs[26 + (u - '0')];
  return glyphs[36];
}

// High byte first, as PNG stores its integers: 300 becomes 00 00 01 2C.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG chunk's length counts the data alone, but its checksum covers type and data, so the two
// are joined before crc32 runs. type must be four characters.
void chunk(std::string& out, std::string_view type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// A client that sends the API's own headers or a token here is wrong.
bool auth_headers_ok(const Recorded& r) {
  // Relies on r.headers holding its names in lower case.
  for (const auto& [name, value] : r.headers)
    if (name.starts_with("x-quorvella-") || name == "authorization") return false;
  auto version = r.header("x-app-version");
  return version && !version->empty();
}

std::string initial_png(char letter, std::uint32_t rgb, int width) {
  const auto& g = glyph(letter);
  // At width 100 the scale is 10, left is (100 - 50) / 2 = 25 and top is (100 - 70) / 2 = 15, so
  // the glyph's box covers columns 25 to 74 and rows 15 to 84.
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
      // The tests against left and top are needed because integer division rounds towards zero: x
      // = 20 with left = 25 also gives gx = 0 and would widen the letter. All range tests must
      // come before g[gy], which they keep within its seven rows.
      const bool ink = x >= left && y >= top && gx < 5 && gy < 7 && ((g[gy] >> (4 - gx)) & 1) != 0;
      const std::uint32_t c = ink ? 0xFFFFFF : rgb;
      raw += static_cast<char>((c >> 16) & 0xFF);
      raw += static_cast<char>((c >> 8) & 0xFF);
      raw += static_cast<char>(c & 0xFF);
    }
  }
  // The worst-case size, so the packed data fits; compress2 then stores the real size in
  // packed_size, and the string is cut to it.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_SPEED);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(width));
  // The explicit length is needed because the bytes include zeros, at which a plain literal would
  // end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

void Accounts::set_base(std::string base) {
  // picture_url() reads base_ under the same mutex. It adds its own slash, so base should come
  // without a closing one.
  std::lock_guard g(mutex_);
  base_ = std::move(base);
}

namespace {

std::string new_token() {
  // 24 bytes make 48 hex digits, so a token has 52 characters with its prefix.
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: no token can be safe
  return "qr1." + quorvella_base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// What the store keeps of a refresh token: a copy of the file gives nobody a session.
std::string token_hash(std::string_view token) { return quorvella_base::blake3_hex(token); }

// Steps q once, which must select id, email and name in that order. nullopt means no row is left,
// which is what ends the loop in people().
std::optional<Person> person_row(Sql& q) {
  if (!q.step()) return std::nullopt;
  return Person{q.text(0), q.text(1), q.maybe(2)};
}

// `f(db)` on the store; `otherwise` when the store fails, logged as `what` unread.
template <class T, class F>
T read_or(const Store& store, std::string_view what, T otherwise, F&& f) {
  // Only SqlFailed is caught; other exceptions reach the caller. The fallback isn't marked as one,
  // so callers can't tell it from a real answer.
  try {
    return store.with(std::forward<F>(f));
  } catch (const SqlFailed& e) {
    spdlog::error("server: {} couldn't be read: {}", what, e.what());
    return otherwise;
  }
}

// The user of the first row `sql` reads with `value` bound.
std::optional<Person> first_person(const Store& store, std::string_view sql, std::string_view value) {
  return read_or(store, "a user", std::optional<Person>(), [&](sqlite3* db) {
    Sql q(db, sql);
    q.bind(1, value);
    return person_row(q);
  });
}

// What a renewal came to: the token unknown or its session ended, a reuse (which ends it), or
// the next token with the session's user.
struct Renewal {
  // gone is the default, so a Renewal returned untouched is a refusal. token and user are filled
  // only for renewed.
  enum class Kind { gone, reused, renewed } kind = Kind::gone;
  std::uint64_t session = 0;
  std::string token;
  Person user;
};

}  // namespace

// The returned refresh token is its only plain copy; the store gets the hash.
std::optional<Accounts::Given> Accounts::session_for(std::string_view user, std::string_view email,
                                                     std::optional<std::string> name) {
  Given given{new_token(), 0};
  try {
    given.session = store_->with([&](sqlite3* db) {
      return unit(db, [&] {
        // A user who signs in again keeps the row and its created_at, while email and name are
        // overwritten.
        Sql(db,
            "INSERT INTO users (id, email, name, created_at) VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) "
            "ON CONFLICT (id) DO UPDATE SET email = excluded.email, name = excluded.name")
            .bind(1, user)
            .bind(2, email)
            .bind(3, name)
            .run();
        const std::string hash = token_hash(given.refresh_token);
        Sql(db, "INSERT INTO sessions (user_id, current_hash, created_at) "
                "VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))")
            .bind(1, user)
            .bind(2, hash)
            .run();
        // Must be read before the next insert, which can change the connection's last row id.
        const auto id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db));
        // refreshed() and signed_out() find a session only through this table, so the first hash
        // goes here as well as into current_hash.
        Sql(db, "INSERT INTO session_tokens (hash, session_id) VALUES (?1, ?2)")
            .bind(1, hash)
            .bind(2, static_cast<std::int64_t>(id))
            .run();
        return id;
      });
    });
  } catch (const SqlFailed& e) {
    spdlog::error("server: a session couldn't be kept: {}", e.what());
    return std::nullopt;
  }
  // Called only for a session that was kept, and after store_->with has returned.
  if (on_session_) on_session_(std::string(user));
  return given;
}

bool Accounts::ended(std::uint64_t session) const {
  // If the store can't be read, the session counts as ended.
  return read_or(*store_, "a session", true, [&](sqlite3* db) {
    Sql q(db, "SELECT ended FROM sessions WHERE id = ?1");
    q.bind(1, static_cast<std::int64_t>(session));
    return q.step() && q.integer(0) != 0;
  });
}

// The path must keep the form that answer() recognises for pictures.
std::string Accounts::picture_url(std::string_view user) const {
  std::lock_guard g(mutex_);
  return fmt::format("{}/pictures/{}.png", base_, user);
}

std::size_t Accounts::live_sessions() const {
  return read_or(*store_, "the sessions", std::size_t{0}, [&](sqlite3* db) {
    Sql q(db, "SELECT count(*) FROM sessions WHERE ended = 0");
    return q.step() ? static_cast<std::size_t>(q.integer(0)) : std::size_t{0};
  });
}

std::optional<Person> Accounts::person(std::string_view user) const {
  return first_person(*store_, "SELECT id, email, name FROM users WHERE id = ?1 AND email IS NOT NULL", user);
}

// Addresses that differ only in case can match several rows; ORDER BY id makes the choice the same
// each time.
std::optional<Person> Accounts::person_by_email(std::string_view email) const {
  // NOCASE folds ASCII letters only, as the addresses are compared everywhere else.
  return first_person(*store_, "SELECT id, email, name FROM users WHERE email = ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                      email);
}

std::vector<Person> Accounts::people() const {
  return read_or(*store_, "the users", std::vector<Person>(), [&](sqlite3* db) {
    Sql q(db, "SELECT id, email, name FROM users WHERE email IS NOT NULL ORDER BY id");
    std::vector<Person> out;
    while (auto p = person_row(q)) out.push_back(std::move(*p));
    return out;
  });
}

// nullopt means the path isn't one handled here. Version and pictures come before the header
// check, so they work without x-app-version. Under /v1/auth/ bad headers give 400 even for an
// unknown path, and a wrong method gives 404.
std::optional<Knob> Accounts::answer(const Recorded& r, const Tokens& tokens, std::chrono::seconds life) {
  if (r.path == "/v1/version") {
    if (r.method != "GET") return refusal(405, "method_not_allowed");
    return Knob::json(200, R"({"api":"1"})");
  }
  // 10 is the length of "/pictures/", and 14 adds that of ".png": "/pictures/u1.png" has 16
  // characters, so 2 are taken from position 10, "u1".
  if (r.path.starts_with("/pictures/") && r.path.ends_with(".png") && r.method == "GET")
    return picture(std::string_view(r.path).substr(10, r.path.size() - 14));
  if (!r.path.starts_with("/v1/auth/")) return std::nullopt;
  if (!auth_headers_ok(r)) return refusal(400, "bad_request");
  if (r.method == "POST" && r.path == "/v1/auth/refresh") return refreshed(r, tokens, life);
  if (r.method == "POST" && r.path == "/v1/auth/signout") return signed_out(r);
  return refusal(404, "not_found");
}

// Suppose a session starts with token A. Renewing with A gives B: current_hash becomes B's hash,
// while A's row stays in session_tokens. If A comes again, it is found, differs from current_hash
// and ends the session, after which B gets "gone".
Knob Accounts::refreshed(const Recorded& r, const Tokens& tokens, std::chrono::seconds life) {
  auto body = object_body(r);
  const boost::json::string* token = body ? text_of(*body, "refresh_token") : nullptr;
  if (!body || token == nullptr || text_of(*body, "device_id") == nullptr) return refusal(400, "bad_request");
  const std::string hash = token_hash(*token);
  Renewal renewal;
  try {
    renewal = store_->with([&](sqlite3* db) {
      return unit(db, [&] {
        Renewal out;
        Sql q(db,
              "SELECT s.id, s.user_id, s.current_hash, s.ended, u.email, u.name FROM session_tokens t "
              "JOIN sessions s ON s.id = t.session_id LEFT JOIN users u ON u.id = s.user_id WHERE t.hash = ?1");
        q.bind(1, hash);
        // Tested before the hashes are compared, so an old token of an ended session is "gone" and
        // not "reused".
        if (!q.step() || q.integer(3) != 0) return out;
        out.session = static_cast<std::uint64_t>(q.integer(0));
        if (q.text(2) != hash) {
          // A rotated-out token: someone else holds a copy, so the whole session goes.
          Sql(db, "UPDATE sessions SET ended = 1 WHERE id = ?1").bind(1, q.integer(0)).run();
          out.kind = Renewal::Kind::reused;
          return out;
        }
        out.kind = Renewal::Kind::renewed;
        out.user = Person{q.text(1), q.text(4), q.maybe(5)};
        out.token = new_token();
        const std::string next = token_hash(out.token);
        // Both writes are needed: without the new current_hash the next renewal would look like a
        // reuse, and without the row in session_tokens the new token wouldn't be found.
        Sql(db, "UPDATE sessions SET current_hash = ?1 WHERE id = ?2").bind(1, next).bind(2, q.integer(0)).run();
        Sql(db, "INSERT INTO session_tokens (hash, session_id) VALUES (?1, ?2)").bind(1, next).bind(2, q.integer(0)).run();
        return out;
      });
    });
  } catch (const SqlFailed& e) {
    // Nothing changed: the same token renews once the store answers again.
    spdlog::error("server: a renewal couldn't be kept: {}", e.what());
    return refusal(500, "server_error");
  }
  if (renewal.kind == Renewal::Kind::gone) return refusal(401, "gone");
  if (renewal.kind == Renewal::Kind::reused) return refusal(401, "reused");
  boost::json::object user;
  user["id"] = renewal.user.id;
  user["email"] = renewal.user.email;
  if (renewal.user.name) user["name"] = *renewal.user.name;
  user["picture"] = picture_url(renewal.user.id);
  boost::json::object out;
  // Minted only once the store has kept the renewal, and tied to the session's id.
  out["access_token"] = tokens.mint(renewal.user.id, life, renewal.session);
  out["refresh_token"] = renewal.token;
  out["expires_in"] = life.count();
  out["user"] = std::move(user);
  return Knob::json(200, quorvella_base::json::write(out));
}

Knob Accounts::signed_out(const Recorded& r) {
  auto body = object_body(r);
  const boost::json::string* token = body ? text_of(*body, "refresh_token") : nullptr;
  if (token == nullptr) return refusal(400, "bad_request");
  try {
    store_->with([&](sqlite3* db) {
      // Goes through session_tokens, so a replaced token ends its session too. An unknown token
      // changes no row and still gets 200.
      Sql(db, "UPDATE sessions SET ended = 1 WHERE id = (SELECT session_id FROM session_tokens WHERE hash = ?1)")
          .bind(1, token_hash(*token))
          .run();
    });
  } catch (const SqlFailed& e) {
    // Asked again later: a sign-out the store didn't keep must not read as done.
    spdlog::error("server: a sign-out couldn't be kept: {}", e.what());
    return refusal(500, "server_error");
  }
  return Knob::json(200, "{}");
}

Knob Accounts::picture(std::string_view user) {
  std::string letter = "?";
  auto u = person(user);
  if (!u) return refusal(404, "not_found");
  // An empty name counts as none. Only the first byte is used below, so a name that begins with a
  // non-ASCII letter is drawn as "?".
  const std::string& shown = u->name && !u->name->empty() ? *u->name : u->email;
  if (!shown.empty()) letter = shown.substr(0, 1);
  const std::string hash = quorvella_base::blake3_hex(user);
  // Six hex digits give 24 bits, and the mask clears the top bit of each channel: ff8040 becomes
  // 7f0040. The colour depends on the id alone, so it stays when the name or email changes.
  const auto rgb = static_cast<std::uint32_t>(std::stoul(hash.substr(0, 6), nullptr, 16)) & 0x7F7F7F;  // dark enough
  return Knob::text(200, initial_png(letter[0], rgb), "image/png");
}

}  // namespace quorvella_server
