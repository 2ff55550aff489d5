/*
 * Keeps the in-memory state behind the film tools: scope tokens with their current turn, and a
 * count of the calls in flight per token. Each table sits behind its own lock, and the methods
 * here hold one lock at a time. A token is registered first, then each turn replaces its flags,
 * and the auto-start mark is claimed or given back within that turn. A Running guard adds to the
 * count when made and takes its share away when destroyed.
 */
#include "core/film/film.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/blake3.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::film {

namespace {

// A random (version 4) UUID in its simple form: 32 hex digits. A source that keeps failing is an
// error, not a wait for ever.
Result<std::string> uuid_v4_hex() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already held.
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno != EINTR) return quorvella_base::IoError::from_errno(errno, "couldn't get random bytes for a token");
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits: 0xa7 in byte 6 becomes 0x47, and 0xe5 in byte 8 becomes
  // 0xa5.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return quorvella_base::to_hex(b);
}

}  // namespace

Film::Film(db::Db db, runs::Runner runner, hub::Hub hub)
    : db_(std::move(db)),
      runner_(std::move(runner)),
      hub_(std::move(hub)),
      session_start_(db::stamp(db::clock_now())),
      writes_(runner_.pool(), 1),
      reads_(runner_.pool(), 8) {}

void Film::attach(api::Core core) {
  std::lock_guard lock(core_mutex_);
  if (!core_) core_.emplace(std::move(core));
}

// The pointer outlives the lock because attach never replaces a core once it is set.
const api::Core* Film::core() const {
  std::lock_guard lock(core_mutex_);
  return core_ ? &*core_ : nullptr;
}

Result<std::string> Film::register_token(std::string_view project, std::string_view chat) {
  BOOST_OUTCOME_TRY(auto first, uuid_v4_hex());
  BOOST_OUTCOME_TRY(auto second, uuid_v4_hex());
  std::string token = first + second;
  tokens_.locked()->insert_or_assign(token, TokenInfo{std::string(project), std::string(chat), {}, {}});
  return token;
}

std::optional<TokenInfo> Film::lookup(std::string_view token) const {
  auto tokens = tokens_.locked();
  auto it = tokens->find(std::string(token));
  if (it == tokens->end()) return std::nullopt;
  return it->second;
}

void Film::revoke(std::string_view token) { tokens_.locked()->erase(std::string(token)); }

void Film::begin_turn_with_id(std::string_view token, std::string_view turn, bool retry,
                              std::optional<std::string> focus) {
  auto tokens = tokens_.locked();
  auto it = tokens->find(std::string(token));
  if (it == tokens->end()) return;
  it->second.turn = std::string(turn);
  // Replacing all the flags also clears auto_started, so each turn begun can claim one automatic
  // start.
  it->second.flags = TurnFlags{std::move(focus), false, retry};
}

bool Film::set_auto_started(std::string_view token) const { return claim_auto_start(token).has_value(); }

std::optional<std::string> Film::claim_auto_start(std::string_view token) const {
  auto tokens = tokens_.locked();
  auto it = tokens->find(std::string(token));
  if (it == tokens->end() || it->second.flags.auto_started) return std::nullopt;
  // Test and set happen under one lock, so racing calls can't both claim. The returned turn lets
  // give_back_auto_start leave a later turn's mark alone.
  it->second.flags.auto_started = true;
  return it->second.turn;
}

void Film::give_back_auto_start(std::string_view token, std::string_view turn) const {
  auto tokens = tokens_.locked();
  auto it = tokens->find(std::string(token));
  if (it != tokens->end() && it->second.turn == turn) it->second.flags.auto_started = false;
}

std::chrono::steady_clock::time_point Film::now() const {
  // The clock is copied out, so it runs without the lock held.
  Clock clock = *clock_.locked();
  return clock ? clock() : std::chrono::steady_clock::now();
}

void Film::set_clock(Clock clock) { *clock_.locked() = std::move(clock); }

Running Film::running(std::string_view token) {
  const auto at = now();
  {
    auto running = running_.locked();
    auto [it, made] = running->try_emplace(std::string(token));
    // Only the first overlapping call sets the start; later ones just raise the count.
    if (made) it->second.started = at;
    ++it->second.count;
  }
  return Running(shared_from_this(), std::string(token));
}

void Film::release(const std::string& token) {
  auto running = running_.locked();
  auto it = running->find(token);
  if (it == running->end()) return;
  if (--it->second.count == 0) running->erase(it);
}

bool Film::tool_running(std::string_view token) const {
  const auto at = now();
  auto running = running_.locked();
  auto it = running->find(std::string(token));
  if (it == running->end() || it->second.count == 0) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(at - it->second.started) < std::chrono::seconds(600);
}

Running::Running(std::shared_ptr<Film> film, std::string token) : film_(std::move(film)), token_(std::move(token)) {}

// The moved-from guard has a null film_, so its destructor releases nothing and the call is
// counted down once.
Running::Running(Running&& o) noexcept : film_(std::move(o.film_)), token_(std::move(o.token_)) {}

Running::~Running() {
  if (film_) film_->release(token_);
}

}  // namespace quorvella_core::film
