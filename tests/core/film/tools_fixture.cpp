/*
 * Sets up a film tool surface over the test database and lets a test make its asynchronous calls
 * as plain blocking ones. The constructor registers a token for the film and chat and opens turn
 * "t1" before a test body runs, and each call passes that token. What a call leaves behind is read
 * back two ways: hub events from the receiver, and card messages from the database.
 */
#include "tests/core/film/tools_fixture.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/repo/chats.hpp"
#include "core/runs/runner.hpp"

namespace quorvella_test {

namespace runs = quorvella_core::runs;

FilmTools::FilmTools()
    : surface(std::make_shared<quorvella_core::film::Film>(
          db(), runs::Runner(db(), runs::Timing{}, rt.executor(), rt.blocking()), hub)) {
  token = surface->register_token(f.id, chat).value();
  surface->begin_turn_with_id(token, "t1", false, std::nullopt);
}

quorvella_core::Result<boost::json::value> FilmTools::call(const std::string& tool, const boost::json::value& args,
                                                          const std::optional<std::string>& id) {
  // The outer optional is empty when the run-time gave no result; a tool's refusal is an error
  // inside the Result and is returned to the test.
  auto out = rt.wait(surface->call(token, tool, id, args));
  if (!out) throw std::runtime_error("the run-time stopped");
  return std::move(*out);
}

std::string FilmTools::refused(const std::string& tool, const boost::json::value& args,
                               const std::optional<std::string>& id) {
  auto out = call(tool, args, id);
  return out ? "ok" : out.error().to_string();
}

boost::json::value FilmTools::js(const std::string& text) {
  auto v = quorvella_base::json::parse_strict(text);
  if (!v) throw std::runtime_error("bad JSON in a test: " + text);
  return std::move(v).value();
}

std::vector<std::string> FilmTools::events() {
  std::vector<std::string> out;
  // Empties the receiver, so calling this and dropping the result clears events from earlier
  // steps. Items that aren't an AppEvent are taken off too, but not reported.
  while (auto r = rx.try_recv()) {
    if (auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r)) out.emplace_back(e->type());
  }
  return out;
}

std::vector<boost::json::value> FilmTools::cards() const {
  std::vector<boost::json::value> out;
  auto all = quorvella_core::repo::chats::messages(db(), chat);
  if (!all) throw std::runtime_error(all.error().to_string());
  for (const auto& m : all.value()) {
    if (m.role == "card") out.push_back(m.content);
  }
  return out;
}

void FilmTools::viewer() const {
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'viewer' WHERE id = '{}'", f.id));
}

}  // namespace quorvella_test
