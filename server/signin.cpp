/*
 * Signs people in two ways: a password posted straight to an API route, and a browser page at
 * "/authorize" that ends in a one-time code which "/v1/auth/google" then trades in. Requests enter
 * through `answer`, which hands back nothing for a path of someone else's. Both ways check the
 * password in `user_for`, which may also make the account, and both end in `session`, which opens
 * the session and mints the access token. Users and pending codes share one mutex, and the slow
 * password hashing is kept outside it. Users are written to the users file when one is set; codes
 * live in memory alone.
 */
#include "server/signin.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/base64.hpp"
#include "base/blake3.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "server/account.hpp"
#include "server/markup.hpp"
#include "server/members.hpp"
#include "server/folder.hpp"
#include "server/tokens.hpp"

namespace quorvella_server {

namespace json = quorvella_base::json;

namespace {

// One "@" with something on either side, no white space or control character.
bool email_like(std::string_view a) {
  // "a@b" passes; "@b", "a@" and "a@b@c" don't.
  const auto at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  // Taken as unsigned char: with a signed char the bytes of a non-ASCII letter would be negative,
  // count as below the space and be refused.
  return std::none_of(a.begin(), a.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Counted from the moment the page hands the code out. `google` refuses an older code and
// `page_posted` sweeps such codes away.
constexpr auto code_life = std::chrono::minutes(5);
// scrypt's cost: 16 MiB and some 50 ms a try, which is what a password check may take here.
constexpr std::uint64_t scrypt_n = 1u << 14;
// Memory is 128 * N * r, here 128 * 16384 * 8 bytes. The users file keeps no cost beside a hash,
// so changing N, r, p or the hash length makes every stored password fail to match.
constexpr std::uint32_t scrypt_r = 8;
constexpr std::uint32_t scrypt_p = 1;
constexpr std::size_t hash_bytes = 32;

// Salts, user ids and codes all come from here. Without good randomness the process ends, since a
// guessable code or salt would be worse than no server.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

// Derives the raw 32-byte hash from the password and the raw salt bytes, not the salt's stored
// base64url text. The same pair gives the same hash, which is what `user_for` relies on.
std::string scrypt(const std::string& password, const std::string& salt) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) std::abort();  // no scrypt: no password can be checked safely
  // Copies in locals, because each OSSL_PARAM keeps a pointer to its value: they have to live
  // until the derive call is over.
  std::uint64_t n = scrypt_n;
  std::uint32_t r = scrypt_r;
  std::uint32_t p = scrypt_p;
  std::array<OSSL_PARAM, 6> params = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  std::string out(hash_bytes, '\0');
  const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  // A failed derivation must not return the zero-filled buffer, which would then be stored or
  // compared as if it were a hash.
  if (ok != 1) std::abort();
  return out;
}

// Looks at every byte even after a difference, so the time taken doesn't tell how much of a guess
// was right. Only a difference in length returns early.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The S256 challenge of PKCE: the base64url text of the verifier's SHA-256. `google` compares it
// as text with the challenge the page was opened with.
std::string s256(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d.data());
  return quorvella_base::base64url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Turns the URL alphabet back into the plain one and fills up the "=" that `unbase64` is given: 22
// characters, a 16-byte salt without padding, become 24. None when the text doesn't decode.
std::optional<std::string> from_base64url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text += '=';
  auto bytes = quorvella_base::unbase64(text);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// "u" and 16 hex digits. The id stays with the account in the users file and is what tokens and
// codes name, whereas `users_` is keyed by address.
std::string new_user_id() {
  const std::string bytes = random_bytes(8);
  return "u" + quorvella_base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string lower(std::string_view s) { return quorvella_base::unicode::to_lower(s); }

// A signed-up account's name, as a service that asks for none would show it: the address's part
// before its "@". Without one, the person's notes had no name to be signed with.
std::string name_of(std::string_view email) { return std::string(email.substr(0, email.find('@'))); }

// The digit's value, or -1 for anything else, which `decoded` uses to tell a real escape from a
// stray "%".
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%20b+c" gives "a b c". A "%" without two hex digits after it stays as it
// is, so "%zz" and a final "%4" come out unchanged.
std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A query or a form body; a repeated name keeps its first value.
std::map<std::string, std::string> form(std::string_view text) {
  // Split first and decoded after, so an escaped "&" or "=" stays inside its value. "a=1&a=2&b"
  // gives a = "1" and an empty b; only the first "=" of a pair divides it, so "x=a=b" gives x =
  // "a=b".
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace(decoded(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1)));
  }
  return out;
}

// Percent-encodes byte by byte, leaving only the unreserved characters of a URI: a space becomes
// "%20" and "é" in UTF-8 "%C3%A9". A state or code holding "&" thus can't add a parameter to the
// redirect.
std::string encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Only a loopback sign-in of the program: "http://127.0.0.1:{port}/cb".
bool loopback_redirect(std::string_view uri) {
  constexpr std::string_view head = "http://127.0.0.1:";
  if (!uri.starts_with(head) || !uri.ends_with("/cb")) return false;
  std::string_view port = uri.substr(head.size(), uri.size() - head.size() - 3);
  // At most five digits keeps `stoul` from overflowing, and no leading zero rules out port 0.
  // "99999" gets through here and is stopped by the last comparison.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(port)) <= 65535;
}

// Every answer of "/authorize" is made here, the redirects too, so none is cached, shown in a
// frame, or passes its address on as a referrer; that address can carry the state and nonce.
Knob html(int status, std::string body) {
  Knob k = Knob::text(status, std::move(body), "text/html; charset=utf-8");
  k.header("Cache-Control", "no-store").header("X-Frame-Options", "DENY").header("Referrer-Policy", "no-referrer");
  return k;
}

constexpr std::string_view style =
    "body{font-family:system-ui,sans-serif;background:#f6f6f6;margin:0}"
    "main{max-width:320px;margin:80px auto;background:#fff;padding:24px;border-radius:8px}"
    "h1{font-size:18px;margin:0 0 16px}label{display:block;font-size:13px;margin:12px 0 4px}"
    "input[type=email],input[type=password]{width:100%;box-sizing:border-box;padding:6px}"
    "p.error{color:#b00020;font-size:13px}div{margin-top:16px;display:flex;gap:8px}";

// The values a request of the page carries through to its form and back.
struct Asked {
  std::string client_id, redirect_uri, challenge, method, state, nonce, hint;
};

// A missing name reads as empty, so the callers' checks treat absent and empty alike. The same
// names serve the first query and the posted form, because `form_page` writes its hidden fields
// under them.
Asked asked_of(const std::map<std::string, std::string>& q) {
  auto at = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  return Asked{at("client_id"), at("redirect_uri"), at("code_challenge"), at("code_challenge_method"),
               at("state"),     at("nonce"),        at("login_hint")};
}

// Carries the request through the browser in hidden fields, so the server keeps nothing until the
// password is right. Every value comes from the request and is escaped before it goes into the
// markup. The hint isn't carried: it only fills the e-mail field the first time.
std::string form_page(const Asked& a, std::string_view email, std::string_view error) {
  std::string hidden;
  for (const auto& [name, value] : std::vector<std::pair<const char*, const std::string*>>{
           {"client_id", &a.client_id}, {"redirect_uri", &a.redirect_uri}, {"code_challenge", &a.challenge},
           {"code_challenge_method", &a.method}, {"state", &a.state}, {"nonce", &a.nonce}})
    hidden += fmt::format(R"(<input type="hidden" name="{}" value="{}">)", name, escaped(*value));
  const std::string said = error.empty() ? std::string() : fmt::format(R"(<p class="error">{}</p>)", escaped(error));
  return fmt::format(
      R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Sign in to Quorvella</title>)"
      R"(<meta name="viewport" content="width=device-width"><style>{}</style></head><body><main>)"
      R"(<h1>Sign in to Quorvella</h1><p>Any e-mail address and a password: the first sign-in makes the account.</p>{})"
      R"(<form method="post" action="/authorize">{})"
      R"(<label for="email">E-mail</label><input id="email" type="email" name="email" value="{}" required>)"
      R"(<label for="password">Password</label><input id="password" type="password" name="password">)"
      R"(<div><button type="submit" name="action" value="sign_in">Sign in</button>)"
      R"(<button type="submit" name="action" value="cancel" formnovalidate>Cancel</button></div>)"
      R"(</form></main></body></html>)",
      style, said, hidden, escaped(email));
}

}  // namespace

// Without a users file the users live in memory only, and a file that doesn't exist yet is a
// normal first start. Any other trouble with it is returned as text.
quorvella_base::Outcome<std::unique_ptr<SignIns>, std::string> SignIns::open(Settings settings) {
  std::unique_ptr<SignIns> s(new SignIns(std::move(settings)));
  if (!s->settings_.users_file) return s;
  auto text = folder::read(*s->settings_.users_file);
  if (!text) return text.error().to_string();
  if (!text.value()) return s;
  auto parsed = json::parse_strict(*text.value());
  const boost::json::object* o = parsed ? parsed.value().if_object() : nullptr;
  const boost::json::value* users = o != nullptr ? o->if_contains("users") : nullptr;
  if (users == nullptr || !users->is_array())
    return fmt::format("{} isn't a users file", s->settings_.users_file->string());
  for (const boost::json::value& v : users->get_array()) {
    const boost::json::object* u = v.if_object();
    const boost::json::string* id = u != nullptr ? text_of(*u, "id") : nullptr;
    const boost::json::string* email = u != nullptr ? text_of(*u, "email") : nullptr;
    const boost::json::string* salt = u != nullptr ? text_of(*u, "salt") : nullptr;
    const boost::json::string* hash = u != nullptr ? text_of(*u, "hash") : nullptr;
    // One bad entry fails the whole start. Skipping it would lose that user for good at the next
    // `save_locked`, which rewrites the file from memory.
    if (id == nullptr || email == nullptr || salt == nullptr || hash == nullptr)
      return fmt::format("{} holds a user it can't read", s->settings_.users_file->string());
    const boost::json::string* name = text_of(*u, "name");
    // Lower-cased again on the way in, since lookups use the lower-cased address as the key. Of
    // two entries with one address the later one stays.
    User user{std::string(*id), lower(*email), name != nullptr ? std::optional<std::string>(*name) : std::nullopt,
              std::string(*salt), std::string(*hash)};
    s->users_[user.email] = std::move(user);
  }
  return s;
}

// The caller holds `mutex_`, as the whole map is read here. The file is written anew each time
// with every user; with no file set it succeeds without doing anything.
quorvella_base::Outcome<void, std::string> SignIns::save_locked() const {
  if (!settings_.users_file) return quorvella_base::outcome::success();
  boost::json::array users;
  for (const auto& [email, u] : users_) {
    boost::json::object o;
    o["id"] = u.id;
    o["email"] = u.email;
    if (u.name) o["name"] = *u.name;
    o["salt"] = u.salt;
    o["hash"] = u.hash;
    users.push_back(std::move(o));
  }
  boost::json::object file;
  file["users"] = std::move(users);
  auto written = folder::write_whole(*settings_.users_file, json::write(file), true);
  if (!written) return written.error().to_string();
  return quorvella_base::outcome::success();
}

// Takes effect from the next lookup: `user_for` reads the flag under the same lock.
void SignIns::allow_sign_up(bool on) {
  std::lock_guard g(mutex_);
  settings_.sign_up = on;
}

void SignIns::code_length(std::size_t n) {
  std::lock_guard g(mutex_);
  code_length_ = n;
}

// False when the address is taken and also when the users file couldn't be written.
bool SignIns::add_user(const std::string& email, const std::string& password, std::optional<std::string> name) {
  return make_user(email, password, std::move(name)).has_value();
}

std::optional<SignIns::User> SignIns::make_user(const std::string& email, const std::string& password,
                                                std::optional<std::string> name) {
  const std::string salt = random_bytes(16);
  // Hashed before the lock is taken, so a sign-up doesn't hold up the other requests for scrypt's
  // time. The price is a wasted hash when the address turns out to be taken.
  User u{new_user_id(), lower(email), std::move(name), quorvella_base::base64url(salt), quorvella_base::base64url(scrypt(password, salt))};
  std::lock_guard g(mutex_);
  if (users_.contains(u.email)) return std::nullopt;
  users_[u.email] = u;
  // Memory and file are kept in step: a user who couldn't be written is taken out again under the
  // same lock, so no other request ever sees one that would be gone after a restart.
  if (!save_locked()) {
    users_.erase(u.email);
    return std::nullopt;
  }
  return u;
}

// The user for an address and password, made on the spot if unknown and sign-up is on. None covers
// a malformed address, an empty password and a wrong one; `refused_new` is true only when the
// address is unknown and sign-up is off.
std::optional<SignIns::User> SignIns::user_for(const std::string& typed, const std::string& password,
                                               bool& refused_new) {
  refused_new = false;
  // An address as typed, white space around it aside (so that no account's name can pass for
  // another's), and a password at all.
  const std::string email = member_trim(typed);
  if (!email_like(email) || password.empty()) return std::nullopt;
  const std::string key = lower(email);
  std::optional<User> known;
  bool sign_up = false;
  {
    // The user is copied out, so the hash below can be worked out without the lock. The lookup and
    // the sign-up flag are read together.
    std::lock_guard g(mutex_);
    if (auto it = users_.find(key); it != users_.end()) known = it->second;
    sign_up = settings_.sign_up;
  }
  if (known) {
    const std::optional<std::string> raw_salt = from_base64url(known->salt);
    if (!raw_salt) return std::nullopt;
    if (!same(quorvella_base::base64url(scrypt(password, *raw_salt)), known->hash)) return std::nullopt;
    return known;
  }
  if (!sign_up) {
    refused_new = true;
    return std::nullopt;
  }
  // Made from this very password: hashing it again to check it would only double scrypt's cost.
  if (auto made = make_user(email, password, name_of(key))) return made;
  // Made meanwhile by another request, or not kept: the pair is checked as a known one.
  {
    std::lock_guard g(mutex_);
    if (!users_.contains(key)) return std::nullopt;
  }
  // One more round at most: the address was just seen in the map, so the second call takes the
  // known branch and checks the password against the account that won. Its flag has no use here.
  bool again = false;
  return user_for(email, password, again);
}

// The shared end of both ways in. The access token is bound to the session just opened, and
// "expires_in" is the same life, in seconds, that the token is minted with.
Knob SignIns::session(const User& u, Accounts& accounts, const Tokens& tokens) {
  const auto given = accounts.session_for(u.id, u.email, u.name);
  if (!given) return refusal(500, "server_error");
  boost::json::object user;
  user["id"] = u.id;
  user["email"] = u.email;
  if (u.name) user["name"] = *u.name;
  user["picture"] = accounts.picture_url(u.id);
  boost::json::object out;
  out["access_token"] = tokens.mint(u.id, settings_.life, given->session);
  out["refresh_token"] = given->refresh_token;
  out["expires_in"] = settings_.life.count();
  out["user"] = std::move(user);
  return Knob::json(200, json::write(out));
}

// None means the path belongs to another service. "/authorize" is opened by a browser, so it
// answers in HTML and skips the header check of the API routes. On those the headers come first: a
// GET with wrong headers gets 400, not 405.
std::optional<Knob> SignIns::answer(const Recorded& r, Accounts& accounts, const Tokens& tokens) {
  if (r.path == "/authorize") {
    if (r.method == "GET") return page(r);
    if (r.method == "POST") return page_posted(r);
    return html(405, "");
  }
  if (r.path != "/v1/auth/password" && r.path != "/v1/auth/google") return std::nullopt;
  if (!auth_headers_ok(r)) return refusal(400, "bad_request");
  if (r.method != "POST") return refusal(405, "method_not_allowed");
  if (r.path == "/v1/auth/password") return password(r, accounts, tokens);
  return google(r, accounts, tokens);
}

Knob SignIns::password(const Recorded& r, Accounts& accounts, const Tokens& tokens) {
  auto body = object_body(r);
  const boost::json::string* email = body ? text_of(*body, "email") : nullptr;
  const boost::json::string* password = body ? text_of(*body, "password") : nullptr;
  // The null checks stand first on purpose: without a body both pointers are null, so
  // `body->contains` is reached only when there is one. "device" has to be present, but its value
  // isn't looked at.
  if (email == nullptr || password == nullptr || !body->contains("device") || email->empty())
    return refusal(400, "bad_request");
  bool refused_new = false;
  auto user = user_for(std::string(*email), std::string(*password), refused_new);
  // One answer for a wrong password, a malformed address and a refused sign-up; `refused_new`
  // isn't passed on here, unlike on the page.
  if (!user) return refusal(401, "unauthorized");
  return session(*user, accounts, tokens);
}

// Trades a code from the page for a session. The caller has to show the verifier behind the
// challenge, the same nonce and the same redirect address that were bound to the code, so a code
// alone is worth nothing.
Knob SignIns::google(const Recorded& r, Accounts& accounts, const Tokens& tokens) {
  auto body = object_body(r);
  const boost::json::string* code = body ? text_of(*body, "code") : nullptr;
  const boost::json::string* verifier = body ? text_of(*body, "code_verifier") : nullptr;
  const boost::json::string* nonce = body ? text_of(*body, "nonce") : nullptr;
  const boost::json::string* redirect = body ? text_of(*body, "redirect_uri") : nullptr;
  if (code == nullptr || verifier == nullptr || nonce == nullptr || redirect == nullptr || !body->contains("device"))
    return refusal(400, "bad_request");
  std::optional<Code> bound;
  std::optional<User> user;
  {
    std::lock_guard g(mutex_);
    // Used once, whatever comes of it.
    if (auto it = codes_.find(std::string(*code)); it != codes_.end()) {
      // Taken out under the lock, so of two requests with one code only one finds it. A wrong
      // verifier uses it up too, and the person has to sign in again.
      bound = std::move(it->second);
      codes_.erase(it);
    }
    if (bound) {
      // A search through the values, because the map is keyed by address and the code holds the
      // user's id.
      for (const auto& [email, u] : users_)
        if (u.id == bound->user) user = u;
    }
  }
  // The age is checked here as well, since the sweep in `page_posted` runs only when another code
  // is made. Unknown, expired and mismatched codes all answer "invalid_grant".
  if (!bound || !user || std::chrono::steady_clock::now() - bound->made > code_life) return refusal(400, "invalid_grant");
  if (!same(s256(*verifier), bound->challenge) || !same(*nonce, bound->nonce) || *redirect != bound->redirect_uri)
    return refusal(400, "invalid_grant");
  return session(*user, accounts, tokens);
}

// Shows the empty form once the request holds up. Faults are told on the page itself and never by
// redirect, since the address to go back to may be the very thing that's wrong.
Knob SignIns::page(const Recorded& r) {
  const Asked a = asked_of(form(r.query));
  const auto q = form(r.query);
  auto at = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  if (a.client_id != settings_.client_id) return html(400, "<!doctype html><p>This sign-in is for another program.</p>");
  if (a.method != "S256" || a.challenge.empty() || at("response_type") != "code")
    return html(400, "<!doctype html><p>This sign-in request isn't one the server takes (S256 and a code only).</p>");
  if (!loopback_redirect(a.redirect_uri))
    return html(400, "<!doctype html><p>This sign-in may only go back to the program on this computer.</p>");
  return html(200, form_page(a, a.hint, ""));
}

Knob SignIns::page_posted(const Recorded& r) {
  const auto f = form(r.body);
  const Asked a = asked_of(f);
  auto at = [&](const char* k) {
    auto it = f.find(k);
    return it == f.end() ? std::string() : it->second;
  };
  // Checked again, because the hidden fields come back from the browser and may hold anything.
  // "response_type" isn't among them, so only the GET asks for it.
  if (a.client_id != settings_.client_id || a.method != "S256" || a.challenge.empty() ||
      !loopback_redirect(a.redirect_uri))
    return html(400, "<!doctype html><p>This sign-in request isn't one the server takes.</p>");
  // The address has passed `loopback_redirect`, so it ends in "/cb", has no query of its own and
  // takes the "?" directly. The 302 makes the browser fetch it with a GET, which brings the answer
  // to the program listening there.
  auto back = [&](const std::string& query) {
    Knob k = html(302, "");
    k.header("Location", a.redirect_uri + "?" + query);
    return k;
  };
  // Before the password check, so cancelling works with empty fields and can't make an account.
  if (at("action") == "cancel") return back("state=" + encoded(a.state) + "&error=access_denied");
  bool refused_new = false;
  auto user = user_for(at("email"), at("password"), refused_new);
  if (!user) {
    // The form again with the same hidden values, so another try carries on the same sign-in. The
    // address is filled in as typed; the password isn't sent back.
    return html(200, form_page(a, at("email"),
                               refused_new ? "This server makes no new accounts." : "That email or password isn't right."));
  }
  std::string code;
  {
    std::lock_guard g(mutex_);
    // A code of a set length (a test's) still differs from every other one in its first characters.
    code = quorvella_base::base64url(random_bytes(32));
    // Cuts or pads the random text: a length of 10 keeps its first 10 characters, a length of 60
    // fills the end with "c". Zero leaves it as it is.
    if (code_length_ != 0) code.resize(code_length_, 'c');
    const auto now = std::chrono::steady_clock::now();
    // Codes nobody came back for are dropped whenever a new one is made, so abandoned sign-ins
    // don't pile up.
    std::erase_if(codes_, [&](const auto& kv) { return now - kv.second.made > code_life; });
    codes_[code] = Code{a.challenge, a.nonce, a.redirect_uri, user->id, now};
  }
  return back("state=" + encoded(a.state) + "&code=" + encoded(code));
}

}  // namespace quorvella_server
