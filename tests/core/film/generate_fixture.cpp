/*
 * Sets up a film with a chat, then drives the generate tool as a test's caller would. The
 * constructor makes the chat only; fresh must run before a call, because it makes the surface, the
 * token and the first turn. Limits and earlier spending are written to the database, where the
 * tool finds them. Failed setup throws, since these helpers return values or run where a fatal
 * gtest check can't be used.
 */
#include "tests/core/film/generate_fixture.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/generator.hpp"
#include "core/repo/settings.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_test {

namespace json = boost::json;

FilmGenerate::FilmGenerate() {
  auto c = quorvella_core::repo::chats::create_chat(db(), f.id, "chat");
  if (!c) throw std::runtime_error(c.error().to_string());
  chat = c.value().id;
}

// A new Film starts a new session. The core is attached before the token and turn are made, and
// tokens of the surface before this one are not carried over.
void FilmGenerate::fresh(bool retry) {
  surface = std::make_shared<quorvella_core::film::Film>(db(), core.runner, core.hub);
  surface->attach(core);
  token = surface->register_token(f.id, chat).value();
  fresh_turn(retry);
}

void FilmGenerate::fresh_turn(bool retry) {
  // The counter runs on through fresh, so the turns of one test are t1, t2, t3 and no id comes
  // twice.
  surface->begin_turn_with_id(token, fmt::format("t{}", ++turns_), retry, std::nullopt);
}

void FilmGenerate::limits(const std::optional<std::string>& cap, const std::optional<std::string>& budget) const {
  namespace settings = quorvella_core::repo::settings;
  // Both keys are handled on each call, so a limit left out is removed and doesn't linger from an
  // earlier case.
  for (const auto& [key, value] : {std::pair{"auto_approve_cap_usd", cap}, std::pair{"session_budget_usd", budget}}) {
    auto done = value ? settings::set_user_setting(db(), key, *value) : settings::clear_user_setting(db(), key);
    if (!done) throw std::runtime_error(done.error().to_string());
  }
}

void FilmGenerate::spent(double usd) {
  // Another film is used so that the film under test gets no extra run. With its far-off date the
  // cost also counts in sessions opened later in the same test, so amounts add up: 0.25 and then
  // 0.2500001 make 0.5000001.
  const Film other = film("Spent elsewhere");
  const std::string r = run(other.id, other.s01, "done");
  // Stamped after every session start of the test.
  sql(fmt::format("UPDATE runs SET auto_started = 1, est_cost_usd = {}, created_at = '9999-01-01T00:00:00.000Z' "
                  "WHERE id = '{}'",
                  usd, r));
}

std::int64_t FilmGenerate::revision() const {
  return quorvella_core::repo::generator::get_generator(db(), f.id).value().revision;
}

json::value FilmGenerate::picture_args() const {
  // The revision is read at this moment. Arguments kept from before a change to the composer carry
  // an old one, so build them right before the call.
  return json::object{{"revision", revision()},
                      {"settings", json::object{{"prompt", "a lighthouse at dusk"},
                                                {"model_id", "nano-banana-2"},
                                                {"aspect", "16:9"},
                                                {"resolution", "1K"},
                                                {"count", 4},
                                                {"references", json::array()}}}};
}

double FilmGenerate::estimate(const json::value& args) {
  // Takes the settings from the very arguments the call will send, so the expected price can't
  // drift from them. The references are not copied; picture_args sends none.
  quorvella_gen::models::GenSettings s;
  const json::value& given = args.at("settings");
  s.prompt = given.at("prompt").as_string();
  s.model_id = given.at("model_id").as_string();
  s.aspect = given.at("aspect").as_string();
  s.resolution = std::string(given.at("resolution").as_string());
  s.count = static_cast<std::uint32_t>(given.at("count").as_int64());
  auto row = quorvella_gen::capabilities::model(s.model_id);
  if (!row) throw std::runtime_error("no such model");
  // A model without a price gives -1, which no real estimate can equal and a check for more than 0
  // catches.
  return quorvella_gen::capabilities::estimate_cost(row.value(), s).value_or(-1);
}

quorvella_core::Result<json::value> FilmGenerate::generate(const json::value& args,
                                                          const std::optional<std::string>& id) {
  // Blocks the test until the call is finished. An empty answer means the run-time ended first and
  // throws; a refusal by the tool is returned as a result.
  auto out = rt.wait(surface->call(token, "generate", id, args));
  if (!out) throw std::runtime_error("the run-time stopped");
  return std::move(*out);
}

std::string FilmGenerate::refusal_of(const quorvella_core::Result<json::value>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

std::vector<json::value> FilmGenerate::press_bodies() const {
  std::vector<json::value> out;
  for (const auto& r : service.requests()) {
    // Other requests to the service are passed over, so the list holds the bodies of the presses
    // alone.
    if (r.method == "POST" && r.path == "/v1/generations") out.push_back(quorvella_base::json::parse_strict(r.body).value());
  }
  return out;
}

}  // namespace quorvella_test
