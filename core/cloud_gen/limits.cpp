// The service's refusals as one sentence, the pre-flight blockers, and a few minutes' memory of
// reached limits, so that later presses are refused here without asking the service again.

#include <cmath>
#include <map>
#include <utility>

#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/time.hpp"
#include "core/locks/locked.hpp"
#include "core/sharing/rights.hpp"

namespace quorvella_core::cloud_gen {

using sync::worker::SyncState;

namespace {

// Keyed by the films folder and the kind of limit ("studio", "image", "video").
using LimitKey = std::pair<std::filesystem::path, std::string>;
// The "studio" entry holds the owner's name alone, from which blocker builds its sentence; "image"
// and "video" entries hold the whole sentence. Entries live in memory only, so a restart forgets
// them.
locks::Locked<std::map<LimitKey, Limit>> LIMIT;

constexpr std::string_view fallback = "Generating isn't available right now. Try again later.";

// Built on first use, with both functions empty, which means the real clocks.
locks::Locked<LimitClock>& clock_slot() {
  static locks::Locked<LimitClock> slot;
  return slot;
}

std::chrono::steady_clock::time_point mono_now() {
  // Copied out so that the slot's lock is released before the function runs.
  auto fn = clock_slot().locked()->now;
  return fn ? fn() : std::chrono::steady_clock::now();
}

// A body that is not an object has no members, so the helpers below accept any JSON value.
const boost::json::value* member(const boost::json::value& body, std::string_view key) {
  const auto* o = body.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

std::optional<std::string> text_member(const boost::json::value& body, std::string_view key) {
  const auto* v = member(body, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<double> number_member(const boost::json::value& body, std::string_view key) {
  const auto* v = member(body, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// The same whole number may be held as signed or unsigned, so both are accepted. Negative numbers
// and those held as floating point, such as 5.0, give none.
std::optional<std::uint64_t> whole_member(const boost::json::value& body, std::string_view key) {
  const auto* v = member(body, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A missing or non-text code becomes "", which matches none of the codes compared below.
std::string code_of(const boost::json::value& body) { return text_member(body, "error").value_or(""); }

// The film's name, or "This film" when it can't be read.
std::string film_name(const Core& core, std::string_view project_id) {
  auto name = core.db.read()->query_optional<std::string>("SELECT name FROM projects WHERE id = ?1", project_id);
  if (!name || !name.value()) return "This film";
  return std::move(*name.value());
}

// A failed look-up counts the same as a film that isn't shared: none, and the caller picks its own
// sentence.
std::optional<std::string> no_longer_shared(const Core& core, std::string_view project_id) {
  auto shared = sharing::shared_with_me(core.db, project_id);
  if (!shared || !shared.value()) return std::nullopt;
  return film_name(core, project_id) + " is no longer shared with you";
}

// The shortest decimal that reads back as the number; whole numbers without a fraction.
std::string decimal(double v) { return fmt::format("{}", v); }

}  // namespace

void Core::notify(std::string_view run_id, std::string_view project_id) const {
  if (runner) runner->notify(run_id, project_id);
}

void set_limit_clock(LimitClock clock) { *clock_slot().locked() = std::move(clock); }

std::string today() {
  auto fn = clock_slot().locked()->date;
  if (fn) return fn();
  // Keeps the date part, the first ten characters, as in "2031-04-09".
  return db::now().substr(0, 10);
}

// No text forgets the limit. Remembering one again replaces the entry and starts its time anew.
void remember(const std::filesystem::path& folder, std::string_view kind, std::optional<std::string> text) {
  // Read the clocks before taking the lock: no other lock is taken while it is held.
  auto date = today();
  auto at = mono_now();
  auto g = LIMIT.locked();
  LimitKey key{folder, std::string(kind)};
  if (!text) {
    g->erase(key);
    return;
  }
  (*g)[key] = Limit{std::move(*text), std::move(date), at};
}

std::optional<std::string> remembered(const std::filesystem::path& folder, std::string_view kind) {
  auto date = today();
  auto now = mono_now();
  auto g = LIMIT.locked();
  auto it = g->find(LimitKey{folder, std::string(kind)});
  if (it == g->end()) return std::nullopt;
  // Both tests must hold: a limit remembered at 23:58 UTC ends at midnight after two minutes, and
  // one from noon ends once exactly 300 seconds have passed. The age comes from the monotonic
  // clock, so setting the computer's time doesn't stretch it.
  if (it->second.date == date && now - it->second.at < limit_life) return it->second.text;
  g->erase(it);
  return std::nullopt;
}

// For example, "image" with 1 gives "limit of 1 image." and "video" with 5 gives "limit of 5
// videos."; without a number the sentence names neither number nor kind.
std::string daily_limit_text(std::string_view kind, std::optional<std::uint64_t> limit) {
  if (!limit) return "This account has reached today's limit.";
  if (*limit == 1) return fmt::format("This account has reached today's limit of 1 {}.", kind);
  return fmt::format("This account has reached today's limit of {} {}s.", *limit, kind);
}

// Status and code must both match: a 403 with "limit" is not definite, nor is a 404 without a
// known code.
bool definite(std::uint16_t status, const boost::json::value& body) {
  const std::string code = code_of(body);
  switch (status) {
    case 403: return code == "view_only" || code == "not_member";
    case 404: return code == "not_found" || code == "not_member";
    case 503: return code == "generation_off";
    default: return false;
  }
}

// Does more than choose a sentence: reached limits are remembered for later presses, and a changed
// price or generation being off refreshes the routing. Unrecognized statuses get the fallback.
std::string refusal(const Core& core, std::string_view project_id, std::uint16_t status,
                    const boost::json::value& body) {
  const std::string code = code_of(body);
  switch (status) {
    case 403:
      if (code == "limit") {
        std::string owner = text_member(body, "owner").value_or("the studio");
        // Stores the name alone, since blocker wraps it in the same sentence as the one returned
        // here.
        remember(core.folder, "studio", owner);
        return "Today's limit reached. Ask " + owner + " to raise it.";
      }
      if (code == "view_only") return "You can view this film";
      if (code == "not_member") return no_longer_shared(core, project_id).value_or(std::string(fallback));
      return std::string(fallback);
    case 404:
      // Whatever the code, a 404 is read as a film no longer shared, or else as one still being
      // saved.
      return no_longer_shared(core, project_id).value_or(std::string(saving_text));
    case 409:
      if (code == "price_changed") {
        routing::refresh(core.routing());
        auto price = number_member(body, "price_usd");
        // A prefix for the caller to recognize rather than a sentence: a price of 0.04 gives
        // "price_changed:0.04", and a missing one "price_changed:unknown".
        return "price_changed:" + (price ? decimal(*price) : std::string("unknown"));
      }
      if (code == "reference_not_saved") return std::string(saving_text);
      return std::string(fallback);
    case 422:
      return text_member(body, "message").value_or("This can't be made. Change it and try again.");
    case 429:
      if (code == "daily_limit") {
        // Anything but "video", a missing member included, counts as an image, so the memory's key
        // is one of two known kinds.
        const std::string kind = text_member(body, "media") == std::optional<std::string>("video") ? "video" : "image";
        std::string sentence = daily_limit_text(kind, whole_member(body, "limit"));
        remember(core.folder, kind, sentence);
        return sentence;
      }
      return std::string(fallback);
    case 503:
      if (code == "generation_off") routing::refresh(core.routing());
      return std::string(fallback);
    default:
      return std::string(fallback);
  }
}

// The first obstacle found wins: no sync, signed out, the engine's status, then the studio's
// limit. The image and video limits are not looked at here, because no kind is given; remembered
// answers for those.
std::optional<Blocker> blocker(const Core& core) {
  if (!core.sync) return Blocker{"offline", std::string(offline_text)};
  if (!core.sync->signed_in()) return Blocker{"sign_in", std::string(routing::sign_in_text)};
  switch (core.sync->status()) {
    case SyncState::SignIn: return Blocker{"sign_in", std::string(routing::sign_in_text)};
    case SyncState::Update: return Blocker{"update", std::string(routing::update_text)};
    case SyncState::Offline: return Blocker{"offline", std::string(offline_text)};
    // Unsaved changes do not block a press, so both states go on to the limit check.
    case SyncState::Saved:
    case SyncState::Saving: break;
  }
  if (auto name = remembered(core.folder, "studio")) {
    return Blocker{"limit", "Today's limit reached. Ask " + *name + " to raise it."};
  }
  return std::nullopt;
}

}  // namespace quorvella_core::cloud_gen
