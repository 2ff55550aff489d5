/*
 * Holds the state of an account's sign-in and carries it between memory, the keyring and the
 * account's folder. `make` finds the active email in the folder registry, reads its saved entry
 * from the keyring, and so settles the first phase before the object exists. After that the
 * methods share one locked State: `persist`, `adopt_folder` and `photo` copy what they need and
 * let the lock go before slower work. The free functions turn service answers, token lifetimes and
 * system details into the forms the account uses. `stored_text` writes the keyring entry that the
 * decoder at the end reads back.
 */
#include "core/account/account.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/account/folders/owner.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace fs = std::filesystem;
namespace json = quorvella_base::json;
namespace unicode = quorvella_base::unicode;
namespace http = quorvella_gen::http;

// Everything the constructor takes, in one bundle. `make` fills it by position, so the order of
// these members and of its arguments there must stay the same.
struct Account::Parts {
  CloudConfig config;
  fs::path root;
  std::string folder;
  std::shared_ptr<const Secrets> secrets;
  http::Client http;
  OnChange on_change;
  // Empty when the account was made without a database; `unsaved` then gives 0 and `adopt_folder`
  // does nothing.
  std::optional<db::Db> db;
  // Points into the runtime given to `make`; the account doesn't own it.
  runtime::BlockingPool* pool;
  State state;
};

namespace {

// The reader's text without what it quotes of the entry (a token, a key, a value), which must
// never reach the log: a missing member is named by the record, anything else ends where a quote
// would begin.
std::string unquoted(const std::string& text) {
  // This message quotes a field name of the record and nothing of the entry, so it can be logged
  // whole.
  if (text.starts_with("missing field `")) return text;
  // A message such as: invalid type: string "abc", is cut to: invalid type: string …
  const std::size_t quote = text.find_first_of("`\"");
  return quote == std::string::npos ? text : text.substr(0, quote) + "…";
}

constexpr auto account_connect = std::chrono::seconds(5);
constexpr auto account_whole = std::chrono::seconds(20);

json::value text_or_null(const std::optional<std::string>& s) {
  return s ? json::value(boost::json::string_view(*s)) : json::value(nullptr);
}

// The saved sign-in of `email`, moved from its older name when only that one holds it; none
// (after one warning) when the keyring fails or the entry can't be read. `missing` is set when
// no entry exists under any name.
std::optional<Stored> read_session(const CloudConfig& config, const Secrets& secrets, std::string_view email,
                                   bool& missing) {
  // Cleared first, so that a keyring failure returns none with `missing` still false. `make`
  // relies on the difference: a missing entry gives the phase `ended`, a failure leaves the state
  // as it began.
  missing = false;
  const std::string key = config.session_key(email);
  auto got = secrets.get(key);
  if (!got) {
    spdlog::warn("the keyring didn't give the sign-in ({}): signed out", got.error());
    return std::nullopt;
  }
  std::optional<std::string> value = std::move(got).value();
  if (!value) {
    if (auto legacy = config.legacy_keys(email)) {
      auto old = secrets.get(legacy->first);
      if (!old) {
        spdlog::warn("the keyring didn't give the sign-in ({}): signed out", old.error());
        return std::nullopt;
      }
      value = std::move(old).value();
      if (value) {
        // The old entry goes only once the new one is stored, so a failure at any point leaves at
        // least one copy. When the keyring refuses the new name, the value read is still used and
        // the move is tried again at the next load.
        if (auto moved = secrets.set(key, *value)) {
          (void)secrets.remove(legacy->first);
        } else {
          spdlog::warn("the keyring didn't take the renamed sign-in ({}): kept under the old name", moved.error());
        }
      }
    }
  }
  if (!value) {
    missing = true;
    return std::nullopt;
  }
  auto parsed = json::parse_strict(*value);
  // A parse error is carried into the same result type as a decode error, so both end in the one
  // warning below.
  auto read = parsed ? json::decode<Stored>(parsed.value()) : json::Read<Stored>(parsed.error());
  if (!read) {
    spdlog::warn("the saved sign-in is unreadable ({}): signed out", unquoted(read.error().message));
    return std::nullopt;
  }
  return std::move(read).value();
}

// A name of blanks counts as none. The fallback is the part of the email before the @, or the
// whole text when it has no @.
std::string shown_name(const folders::Profile& p) {
  if (p.name && !unicode::trim(*p.name).empty()) return *p.name;
  return p.email.substr(0, p.email.find('@'));
}

std::string first_upper(const std::string& name) {
  if (name.empty()) return {};
  // Takes the first character by its length in bytes, since a letter such as é is two bytes in
  // UTF-8 and cutting after one would break it.
  const unicode::Scalar first = unicode::scalar_at(name, 0);
  return unicode::to_upper(std::string_view(name).substr(0, first.length));
}

std::string trimmed_utf8(std::string_view text) {
  // Text that isn't UTF-8 comes back empty, so callers use their fallback for it just as they do
  // for blanks.
  if (!unicode::is_utf8(text)) return {};
  return std::string(unicode::trim(text));
}

// An os-release value: quoted with " or ' (backslash escapes inside double quotes), or bare.
std::string release_value(std::string_view v) {
  // The size check keeps a lone quote mark, which is both first and last character, from being
  // taken for a quoted value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    if (quote == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the character after it kept as it is, so a\"b gives a"b; a
      // backslash at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string_view phase_text(Phase p) {
  switch (p) {
    case Phase::signed_out:
      return "signed_out";
    case Phase::waiting:
      return "waiting";
    case Phase::signed_in:
      return "signed_in";
    case Phase::ended:
      return "ended";
  }
  return "signed_out";
}

// The member names must match those `Decode<Stored>` requires. A new required member there would
// make entries already in the keyring unreadable, and their users would be signed out.
std::string stored_text(const Stored& s) {
  json::object o;
  o.emplace("refresh_token", boost::json::string_view(s.refresh_token));
  o.emplace("profile", folders::to_json(s.profile));
  return json::write(o);
}

// Each key is written whatever the state, with null for an absent user or refusal, so a reader
// needn't tell a missing key from an empty one.
json::value to_json(const AccountView& v) {
  json::object o;
  o.emplace("phase", phase_text(v.phase));
  o.emplace("online", v.online);
  o.emplace("refused", text_or_null(v.refused));
  if (v.user) {
    json::object u;
    u.emplace("email", boost::json::string_view(v.user->email));
    u.emplace("name", boost::json::string_view(v.user->name));
    u.emplace("initial", boost::json::string_view(v.user->initial));
    u.emplace("photo", text_or_null(v.user->photo));
    u.emplace("sign_in", text_or_null(v.user->sign_in));
    o.emplace("user", std::move(u));
  } else {
    o.emplace("user", nullptr);
  }
  o.emplace("privacy", v.privacy);
  o.emplace("terms", v.terms);
  return o;
}

// No answer, a 429 and a 5xx all give the default Call, without the status or body. 2xx is ok, and
// whatever is left, such as 401 or a redirect, is refused with both kept. So 503 gives the default
// and 403 a refusal.
Call sorted(const std::optional<ServiceResponse>& a) {
  if (!a) return {};
  if (a->status >= 200 && a->status <= 299) return Call{Call::Kind::ok, a->status, a->body};
  if (a->status == 429 || a->status >= 500) return {};
  return Call{Call::Kind::refused, a->status, a->body};
}

// Gives the moment four fifths of the token's lifetime from now. For 3599 s: 719 × 4 = 2876, plus
// 4 × 4 ÷ 5 = 3, makes 2879 s.
db::Instant refresh_at(std::uint64_t expires_in) {
  // ⌊L × 4 / 5⌋ without overflowing L × 4.
  const std::uint64_t wait = expires_in / 5 * 4 + expires_in % 5 * 4 / 5;
  const db::Instant now = db::clock_now();
  using ns = db::Instant::duration;
  // Whole seconds left before the latest time an Instant can hold. Comparing with it first keeps
  // the addition below from overflowing; a longer wait gives that latest time instead.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(db::Instant::max() - now).count();
  if (room < 0 || wait >= static_cast<std::uint64_t>(room)) return db::Instant::max();
  return now + std::chrono::duration_cast<ns>(std::chrono::seconds(static_cast<std::int64_t>(wait)));
}

std::string device_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte isn't offered, so the name ends in a zero even if
  // the system cuts a long one without adding it.
  if (::gethostname(name, sizeof name - 1) != 0) return "Computer";
  std::string text = trimmed_utf8(name);
  return text.empty() ? "Computer" : text;
}

std::string os_text(const fs::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  std::string name;
  std::string version;
  // A file that can't be opened gives no lines, and the result is Linux. NAME="Example" with
  // VERSION_ID="12" gives Example 12. Keys must match exactly, so PRETTY_NAME is passed over, and
  // a repeated key takes its last value.
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    if (key == "NAME") name = trimmed_utf8(release_value(std::string_view(line).substr(eq + 1)));
    if (key == "VERSION_ID") version = trimmed_utf8(release_value(std::string_view(line).substr(eq + 1)));
  }
  if (name.empty()) return "Linux";
  return version.empty() ? name : name + " " + version;
}

Account::Account(Parts p)
    : config_(std::move(p.config)),
      root_(std::move(p.root)),
      folder_(std::move(p.folder)),
      secrets_(std::move(p.secrets)),
      http_(std::move(p.http)),
      on_change_(std::move(p.on_change)),
      db_(std::move(p.db)),
      pool_(p.pool),
      state_(std::move(p.state)) {}

std::shared_ptr<Account> Account::make(runtime::Runtime& rt, CloudConfig config, std::shared_ptr<const Secrets> secrets,
                                       fs::path root, std::string folder, std::optional<db::Db> db,
                                       OnChange on_change) {
  const folders::Registry registry = folders::Registry::load(root);
  State state;
  // Without an active email for this environment the state stays as default-made and the keyring
  // isn't asked.
  if (auto active = registry.active.find(config.env); active != registry.active.end()) {
    const std::string& email = active->second;
    bool missing = false;
    if (auto stored = read_session(config, *secrets, email, missing)) {
      state.phase = Phase::signed_in;
      state.refresh_token = std::move(stored->refresh_token);
      state.user = std::move(stored->profile);
    } else if (missing) {
      // The registry's profile is kept, so the view can still say whose sign-in has ended.
      state.phase = Phase::ended;
      if (auto p = registry.profiles.find(email); p != registry.profiles.end()) state.user = p->second;
    }
  }
  // Copied out here because `config` is moved into the Parts below.
  std::string ca = config.ca_file ? config.ca_file->string() : std::string();
  http::Client client(rt.executor(), http::Options{.connect_timeout = account_connect,
                                                   .timeout = account_whole,
                                                   .ca_file = std::move(ca)});
  return std::make_shared<Account>(Parts{std::move(config), std::move(root), std::move(folder), std::move(secrets),
                                         std::move(client), std::move(on_change), std::move(db), &rt.blocking(),
                                         std::move(state)});
}

void Account::changed() const {
  if (on_change_) on_change_();
}

AccountView Account::view() {
  // Held to the end, so phase, user and photo version all come from the same moment.
  auto g = state_.locked();
  AccountView v;
  v.phase = g->phase;
  v.online = g->online;
  v.refused = g->refused;
  v.privacy = config_.privacy.has_value();
  v.terms = config_.terms.has_value();
  if (g->user) {
    UserView u;
    u.email = g->user->email;
    u.name = shown_name(*g->user);
    u.initial = first_upper(u.name);
    u.sign_in = g->user->sign_in;
    // With the error code, a failed check counts as no photo instead of throwing. The version in
    // the address changes it when `photo_version` changes, so a picture cached under the old
    // address isn't shown for the new one.
    std::error_code ec;
    if (fs::exists(photo_file(g->user->email), ec))
      u.photo = fmt::format("quorvella://localhost/account/photo?v={}", g->photo_version);
    v.user = std::move(u);
  }
  return v;
}

// Saves the current token and profile to the keyring. True also when there is no token or user, as
// there is nothing to save then.
bool Account::persist() {
  Stored s;
  {
    // The lock covers only the copying; the keyring is called after it is released, so other
    // methods don't wait on it.
    auto g = state_.locked();
    if (!g->refresh_token || !g->user) return true;
    s.refresh_token = *g->refresh_token;
    s.profile = *g->user;
  }
  const std::string text = stored_text(s);
  const std::string key = config_.session_key(s.profile.email);
  bool saved = false;
  // Up to three tries, each failure logged, stopping at the first that succeeds.
  for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
    auto r = secrets_->set(key, text);
    saved = static_cast<bool>(r);
    if (!saved) spdlog::warn("the keyring refused the renewed sign-in: {}", r.error());
  }
  // Set on failure and cleared by a later success, so it tells how the latest save went.
  state_.locked()->unpersisted = !saved;
  return saved;
}

void Account::ended(std::string_view email) {
  (void)secrets_->remove(config_.session_key(email));
  set([](State& s) {
    s.phase = Phase::ended;
    s.refresh_token.reset();
    s.access_token.reset();
    s.online = true;
  });
}

std::int64_t Account::unsaved() const {
  if (!db_) return 0;
  // A count that fails reads as 0, the same as no database.
  auto n = folders::unsaved(*db_);
  return n ? n.value() : 0;
}

std::pair<std::string, boost::json::object> Account::device() const {
  folders::Registry registry = folders::Registry::load(root_);
  // Has to be asked before `device_id`, which makes the id when the registry has none; afterwards
  // the two cases look alike.
  const bool made = !registry.device;
  std::string id = registry.device_id();
  // Written only when just made: each save is a synced file, paid on every sign-in otherwise.
  if (made) (void)registry.save(root_);
  json::object record;
  record.emplace("app_version", boost::json::string_view(config_.app_version));
  record.emplace("id", boost::json::string_view(id));
  const std::string name = device_name();
  const std::string os = os_text();
  record.emplace("name", boost::json::string_view(name));
  record.emplace("os", boost::json::string_view(os));
  return {std::move(id), std::move(record)};
}

void Account::adopt_folder() {
  // A copy, not a reference into the state: `name` below is a view into it and must stay valid
  // through `ensure_owner`, which runs without the lock.
  std::optional<folders::Profile> profile = state_.locked()->user;
  if (!profile || !db_) return;
  std::optional<std::string_view> name;
  if (profile->name) name = *profile->name;
  auto owned = folders::ensure_owner(*db_, profile->user_id, name);
  if (owned) return;
  spdlog::warn("couldn't make this folder the account's: {}", owned.error().to_string());
  // Another account's folder: none of this account runs on it. The saved sign-in stays for the
  // account's own folder, which its next sign-in is given.
  if (owned.error().is(Error::Kind::Rejected)) {
    set([](State& s) {
      s.phase = Phase::ended;
      s.refresh_token.reset();
      s.access_token.reset();
    });
  }
}

fs::path Account::photo_file(std::string_view email) const {
  // `view` and `photo` both find the picture through this path, so whatever stores one has to use
  // it too.
  return root_ / "photos" / fmt::format("{}.img", folders::folder_id(email));
}

std::optional<fs::path> Account::photo() {
  std::optional<std::string> email;
  // The lock lives only as long as this if, so the disk is checked without it.
  if (auto g = state_.locked(); g->user) email = g->user->email;
  if (!email) return std::nullopt;
  fs::path file = photo_file(*email);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return file;
}

}  // namespace quorvella_core::account

namespace quorvella_base::json {

using quorvella_core::account::Stored;

// Reads what `stored_text` wrote. The first member that is absent or of the wrong type ends the
// read with its error, which `read_session` logs through `unquoted` before treating the account as
// signed out.
Read<Stored> Decode<Stored>::read(const value& v) {
  if (!v.is_object()) return invalid_type(v, "a saved sign-in object");
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "Stored", 2));
  Stored s;
  BOOST_OUTCOME_TRY(s.refresh_token, f.required<std::string>("refresh_token"));
  BOOST_OUTCOME_TRY(s.profile, f.required<quorvella_core::account::folders::Profile>("profile"));
  return s;
}

}  // namespace quorvella_base::json
