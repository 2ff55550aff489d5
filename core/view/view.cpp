/*
 * Keeps the window's layout as one JSON text under a single setting. Reading turns the text into a
 * map of value and stamp, and the page gets the values without the stamps. A patch loads the whole
 * map, changes it, drops old entries until the text fits and writes it as the last step, so a
 * refusal on the way leaves the setting untouched.
 */
#include "core/view/view.hpp"

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/settings.hpp"

namespace quorvella_core::view {

namespace json = quorvella_base::json;

namespace {

constexpr std::size_t most_key_bytes = 200;
constexpr std::size_t most_value_bytes = 4096;
constexpr std::size_t most_bytes = 16384;
constexpr std::string_view setting = "view_state";

bool forgettable(std::string_view key) {
  return key.starts_with("quorvella.tree.") || key.starts_with("quorvella.tabs.") ||
         key.starts_with("quorvella.chat.");
}

std::string text_of(const Memory& m) {
  json::object out;
  for (const auto& [key, pair] : m) {
    json::array a;
    a.push_back(pair.first);
    a.emplace_back(pair.second);
    out.emplace(key, std::move(a));
  }
  return json::sorted(out);
}

}  // namespace

Result<Memory> stored(const db::Connection& c) {
  Memory out;
  BOOST_OUTCOME_TRY(auto text, repo::settings::setting(c, setting));
  if (!text) return out;
  auto parsed = json::parse_strict(*text);
  // Damaged text counts as no memory rather than an error, so the next successful patch replaces
  // it.
  if (!parsed || !parsed.value().is_object()) return out;
  for (const auto& kv : parsed.value().get_object()) {
    const json::value& v = kv.value();
    if (!v.is_array() || v.get_array().size() != 2) continue;
    const json::value& stamp = v.get_array()[1];
    std::uint64_t n = 0;
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds are looked at.
    if (stamp.is_uint64()) n = stamp.get_uint64();
    if (stamp.is_int64() && stamp.get_int64() >= 0) n = static_cast<std::uint64_t>(stamp.get_int64());
    out.emplace(std::string(kv.key()), std::pair{v.get_array()[0], n});
  }
  return out;
}

Result<json::object> get(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto memory, stored(*c.read()));
  json::object out;
  for (auto& [key, pair] : memory) out.emplace(key, std::move(pair.first));
  return out;
}

Result<int> patch(const db::Conn& c, const json::object& changes) {
  return c.atomic([&](db::Tx& tx) -> Result<int> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto memory, stored(w));
    // Stamps are a running count, not a time: with 3 and 7 stored, a patch of "b" and "a" gives
    // "a" 8 and "b" 9.
    std::uint64_t counter = 0;
    for (const auto& [key, pair] : memory) counter = std::max(counter, pair.second);
    // In byte order of the keys, so stamps follow it.
    std::map<std::string_view, const json::value*> ordered;
    for (const auto& kv : changes) ordered.emplace(std::string_view(kv.key()), &kv.value());
    for (const auto& [key, value] : ordered) {
      if (key.size() > most_key_bytes) return Error::rejected("A view key is too long");
      if (value->is_null()) {
        memory.erase(std::string(key));
        continue;
      }
      if (json::sorted(*value).size() > most_value_bytes) {
        return Error::rejected("That view setting is too big to remember");
      }
      memory[std::string(key)] = {*value, ++counter};
    }
    int forgot = 0;
    std::string text = text_of(memory);
    // The limit covers the whole text, keys and stamps included, so the text is built anew after
    // each drop.
    while (text.size() > most_bytes) {
      auto oldest = memory.end();
      for (auto it = memory.begin(); it != memory.end(); ++it) {
        // Among equal stamps the first key in byte order goes, as the comparison is strict.
        if (forgettable(it->first) && (oldest == memory.end() || it->second.second < oldest->second.second)) oldest = it;
      }
      if (oldest == memory.end()) return Error::rejected("Too much to remember about this window");
      memory.erase(oldest);
      ++forgot;
      text = text_of(memory);
    }
    if (forgot > 0) spdlog::warn("view memory over {} bytes: forgot the {} oldest entries", most_bytes, forgot);
    BOOST_OUTCOME_TRY(repo::settings::set_setting(tx, setting, text));
    return forgot;
  });
}

}  // namespace quorvella_core::view
