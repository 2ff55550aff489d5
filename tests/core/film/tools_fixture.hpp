#pragma once
// A film with a chat, the film tool surface over it on a real run-time, and a scope token in
// turn "t1" of that chat. Calls go through `Film::call` as the routing makes them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/film/film.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/repo/chat_fixture.hpp"

namespace quorvella_test {

class FilmTools : public ChatRecords {
 protected:
  FilmTools();

  quorvella_core::Result<boost::json::value> call(const std::string& tool, const boost::json::value& args,
                                                 const std::optional<std::string>& id = std::nullopt);
  // The display text of a call's error, or "ok".
  std::string refused(const std::string& tool, const boost::json::value& args,
                      const std::optional<std::string>& id = std::nullopt);
  // The JSON of `text`, which must read.
  static boost::json::value js(const std::string& text);
  // The types of the hub events sent since the last call.
  std::vector<std::string> events();
  // The chat's card messages, oldest first.
  std::vector<boost::json::value> cards() const;
  void viewer() const;

  quorvella_core::runtime::Runtime rt{3};
  quorvella_core::hub::Hub hub;
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> rx = hub.subscribe();
  std::shared_ptr<quorvella_core::film::Film> surface;
  std::string token;
};

}  // namespace quorvella_test
