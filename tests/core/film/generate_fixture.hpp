#pragma once
// The film tool surface over a real core whose runner drives runs to the fake fal and whose sync
// engine reaches the local server's generation service: a film with a chat, the limits set as
// the person stores them, and generate called as the routing calls it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/film/film.hpp"
#include "tests/core/api/press.hpp"

namespace quorvella_test {

class FilmGenerate : public Press {
 protected:
  FilmGenerate();

  // A Film made now (its session starts now) with the core attached, a token of the chat and a
  // first turn.
  void fresh(bool retry = false);
  // The next turn of the token.
  void fresh_turn(bool retry = false);
  // The person's "auto_approve_cap_usd" and "session_budget_usd"; none clears one.
  void limits(const std::optional<std::string>& cap, const std::optional<std::string>& budget) const;
  // An auto-started run of another film, made in this session, that cost `usd`.
  void spent(double usd);
  std::int64_t revision() const;
  // {"revision", "settings": a priced picture with a prompt}, at the composer's revision.
  boost::json::value picture_args() const;
  // The catalogue's estimate of the settings of `args`.
  static double estimate(const boost::json::value& args);
  quorvella_core::Result<boost::json::value> generate(const boost::json::value& args,
                                                     const std::optional<std::string>& id);
  static std::string refusal_of(const quorvella_core::Result<boost::json::value>& r);
  std::vector<boost::json::value> press_bodies() const;

  std::string chat;
  std::shared_ptr<quorvella_core::film::Film> surface;
  std::string token;

 private:
  int turns_ = 0;
};

}  // namespace quorvella_test
