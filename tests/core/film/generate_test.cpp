// The generate tool within the operator's limits, for a film on this computer (the runner and
// the fake fal) and for an account film (the local server's generation service).
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/api/generate.hpp"
#include "core/film/film.hpp"
#include "core/film/limits.hpp"
#include "core/models/run_status.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/generator.hpp"
#include "core/repo/settings.hpp"
#include "core/routing/routing.hpp"
#include "gen/models/settings.hpp"
#include "tests/core/film/generate_fixture.hpp"

namespace {

namespace json = boost::json;
namespace film = quorvella_core::film;
namespace models = quorvella_core::models;
using quorvella_test::FilmGenerate;

constexpr std::string_view started = "Started within the operator's auto-approve limit.";
constexpr std::string_view waiting =
    "Waiting for the operator to confirm on the card. Don't call generate again for this; end your turn.";

struct Case {
  const char* name;
  std::optional<std::string> cap;
  std::optional<std::string> budget;
  // Spent by an auto-started run of this session before the call.
  double spent = 0;
  bool settings = true;
  bool retry = false;
  // The statuses of the calls made one after another in one turn.
  std::vector<std::string> statuses;
};

class FilmGenerateHomes : public FilmGenerate, public ::testing::WithParamInterface<bool> {};

TEST_P(FilmGenerateHomes, TheLimitsDecideWhatStartsAtOnce) {
  const bool account_film = GetParam();
  if (account_film) account();
  const double e = estimate(picture_args());
  ASSERT_GT(e, 0);
  ASSERT_LT(e, 0.5);
  const std::string cap_e = fmt::format("{}", e);
  const std::vector<Case> cases = {
      {"defaults wait", std::nullopt, std::nullopt, 0, true, false, {"awaiting_confirm"}},
      {"under the cap starts once a turn", "1", "5", 0, true, false, {"submitting", "awaiting_confirm"}},
      {"the cap itself waits", cap_e, "5", 0, true, false, {"awaiting_confirm"}},
      {"spend and estimate at the budget start", "1", fmt::format("{}", 0.25 + e), 0.25, true, false,
       {"submitting"}},
      {"past the budget waits", "1", fmt::format("{}", 0.25 + e), 0.2500001, true, false, {"awaiting_confirm"}},
      {"a number stored with a space is none", " 1", "5", 0, true, false, {"awaiting_confirm"}},
      {"without settings waits", "1", "5", 0, false, false, {"awaiting_confirm"}},
      {"a retry turn waits", "1", "5", 0, true, true, {"awaiting_confirm"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.retry);
    limits(c.cap, c.budget);
    if (c.spent > 0) spent(c.spent);
    for (const std::string& expected : c.statuses) {
      const std::string id = fmt::format("call-{}", ++n);
      const json::value a = c.settings ? picture_args() : json::value(json::object());
      auto out = generate(a, id);
      ASSERT_TRUE(out) << out.error().to_string();
      const json::value& v = out.value().at("value");
      EXPECT_EQ(v.at("status"), json::value(expected));
      EXPECT_EQ(v.at("note"), json::value(expected == "submitting" ? started : waiting));
      EXPECT_EQ(v.at("est_cost_usd"), json::value(e));
      const std::string run = std::string(v.at("run_id").as_string());
      EXPECT_EQ(q(fmt::format("SELECT count(*) FROM runs WHERE id = '{}' AND tool_use_id = '{}'", run, id)), "1");
      // Only what started counts against the budget.
      EXPECT_EQ(q(fmt::format("SELECT auto_started FROM runs WHERE id = '{}'", run)),
                expected == "submitting" ? "1" : "0");
      if (!account_film || expected == "awaiting_confirm") {
        EXPECT_EQ(q(fmt::format("SELECT IFNULL(conversation_id, '-') FROM runs WHERE id = '{}'", run)), chat);
      }
    }
  }
  if (account_film) {
    // The press carried the chat; the waiting runs are cards of the service's kind.
    EXPECT_EQ(service.count("POST", "/v1/generations"), 2U);
    for (const auto& body : press_bodies()) EXPECT_EQ(body.at("conversation_id"), json::value(chat));
  } else {
    EXPECT_EQ(service.count("POST", "/v1/generations"), 0U);
  }
  // Settings without the revision they were read at.
  fresh();
  limits("1", "5");
  json::value a = picture_args();
  a.as_object().erase("revision");
  const std::string runs_before = q("SELECT count(*) FROM runs");
  EXPECT_EQ(refusal_of(generate(a, "call-norev")), "rejected: pass the revision you read with get_generator");
  EXPECT_EQ(q("SELECT count(*) FROM runs"), runs_before);
}

// Whether a run can go from `from` to `to` in any number of moves, none included.
bool reaches(models::RunStatus from, models::RunStatus to) {
  std::vector<models::RunStatus> seen{from};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == to) return true;
    for (auto v : models::RunStatus::all) {
      const models::RunStatus next(v);
      if (seen[i].can_move_to(next) && std::find(seen.begin(), seen.end(), next) == seen.end()) seen.push_back(next);
    }
  }
  return false;
}

TEST_P(FilmGenerateHomes, ACallReplayedByItsIdNamesTheFirstRunAndCreatesNothing) {
  if (GetParam()) account();
  fresh();
  limits("1", "5");
  const film::TurnFlags flags = surface->lookup(token)->flags;
  auto first = surface->generate(token, f.id, flags, picture_args(), std::string("call-once"));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string posts = std::to_string(service.count("POST", "/v1/generations"));
  auto again = surface->generate(token, f.id, surface->lookup(token)->flags, picture_args(), std::string("call-once"));
  ASSERT_TRUE(again) << again.error().to_string();
  const json::value& v = again.value().at("value");
  EXPECT_EQ(v.at("run_id"), first.value().at("value").at("run_id"));
  EXPECT_EQ(v.at("note"), "This generate already ran; that's its run. Don't call it again; end your turn.");
  EXPECT_EQ(v.at("est_cost_usd"), first.value().at("value").at("est_cost_usd"));
  // The run's status when replayed; its runner may have moved it on since.
  const auto answered = models::RunStatus::parse(std::string(v.at("status").as_string()));
  const auto now = models::RunStatus::parse(q(fmt::format("SELECT status FROM runs WHERE id = '{}'", v.at("run_id").as_string())));
  ASSERT_TRUE(answered && now);
  EXPECT_TRUE(reaches(answered.value(), now.value())) << v.at("status") << " then " << now.value().text();
  EXPECT_EQ(std::to_string(service.count("POST", "/v1/generations")), posts);
  // The replay neither wrote the composer again nor made a run (statuses may move on).
  EXPECT_EQ(q("SELECT count(*) FROM runs"), "1");
  EXPECT_EQ(q(fmt::format("SELECT revision FROM generator_state WHERE project_id = '{}'", f.id)),
            std::to_string(revision()));
}

INSTANTIATE_TEST_SUITE_P(Homes, FilmGenerateHomes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Account" : "ThisComputer"; });

TEST_F(FilmGenerate, AFailedStartGivesTheTurnsClaimBack) {
  fresh();
  limits("1", "5");
  core.runner.set_fal(std::nullopt);
  const std::string refused = refusal_of(generate(picture_args(), "call-nokey"));
  EXPECT_NE(refused, "ok");
  EXPECT_FALSE(surface->lookup(token)->flags.auto_started);
  core.runner.set_fal(client_at(fal.base()));
  auto out = generate(picture_args(), "call-key");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("value").at("status"), "submitting");
  EXPECT_TRUE(surface->lookup(token)->flags.auto_started);
}

TEST_F(FilmGenerate, AFailedPressGivesItsClaimAndItsEstimateBack) {
  account();
  fresh();
  const double e = estimate(picture_args());
  // Room for exactly one start: a press held back by a failure must not keep the room taken.
  limits("1", fmt::format("{}", e));
  service.script_all(quorvella_server::Server::Call::press,
                     {quorvella_server::Knob::json(409, R"({"error":"price_changed","price_usd":0.5})")});
  EXPECT_NE(refusal_of(generate(picture_args(), "call-refused")), "ok");
  EXPECT_FALSE(surface->lookup(token)->flags.auto_started);
  service.script_all(quorvella_server::Server::Call::press, {});
  auto out = generate(picture_args(), "call-pressed");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("value").at("status"), "submitting");
  // The press's run counts as spent now: the next turn's start would pass the budget.
  const std::string run = std::string(out.value().at("value").at("run_id").as_string());
  EXPECT_EQ(q(fmt::format("SELECT auto_started FROM runs WHERE id = '{}'", run)), "1");
  fresh_turn();
  EXPECT_EQ(generate(picture_args(), "call-next").value().at("value").at("status"), "awaiting_confirm");
}

TEST(FilmLimits, StoredNumbersReadWholeAndExactly) {
  EXPECT_EQ(film::stored_number("0.4"), 0.4);
  EXPECT_EQ(film::stored_number("5"), 5.0);
  EXPECT_EQ(film::stored_number("-1"), -1.0);
  for (const char* text : {"", " 1", "1 ", "1usd", "0x1", "$1"}) EXPECT_FALSE(film::stored_number(text)) << text;
  // A value that is not a number lets nothing start.
  const film::Ask ask{true, 0.4, false, false};
  EXPECT_TRUE(film::auto_start(ask, {1, 5, 0}));
  EXPECT_FALSE(film::auto_start(ask, {std::nan(""), 5, 0}));
  EXPECT_FALSE(film::auto_start(ask, {1, std::nan(""), 0}));
  EXPECT_FALSE(film::auto_start({true, 0.0, false, false}, {1, 5, 0}));
  EXPECT_FALSE(film::auto_start({true, -0.1, false, false}, {1, 5, 0}));
  EXPECT_FALSE(film::auto_start({true, 0.4, true, false}, {1, 5, 0}));
  // The catalogue prices every picture it takes; a model it can't price never starts by itself.
  EXPECT_FALSE(film::auto_start({true, std::nullopt, false, false}, {1, 5, 0}));
}

}  // namespace

namespace {

// What the routed table offers now, for a film in an account: the refusal names what is made.
TEST_F(FilmGenerate, OfferedSettingsAreCheckedAgainstTheRoutedTable) {
  namespace routing = quorvella_core::routing;
  account();
  fresh();
  const auto folder = quorvella_core::api::service_core(core).routing().folder;
  auto table = [&](std::string_view doc) { routing::take(folder, core.hub, quorvella_base::json::parse_strict(doc).value()); };
  auto kling = [](std::string aspect, std::uint32_t seconds) {
    quorvella_gen::models::GenSettings s;
    s.prompt = "a walk";
    s.model_id = "kling-3-pro";
    s.aspect = std::move(aspect);
    s.count = 1;
    s.video = quorvella_gen::models::VideoSettings{};
    s.video->duration = seconds;
    return s;
  };
  auto said = [&](const quorvella_gen::models::GenSettings& s) {
    auto r = surface->offered(s);
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::string lengths = "3 s/4 s/5 s/6 s/7 s/8 s/9 s/10 s/11 s/12 s/13 s/14 s/15 s";
  const std::string refused =
      "rejected: Kling 3.0 Pro isn't made with these settings now. It takes: resolutions 1080p, aspects 16:9/9:16/1:1, "
      "up to 4 at a time, up to 4 references, lengths " + lengths + ". Change the settings to fit, or say what can't "
      "be done.";

  // fal makes it: "auto" passes though it isn't listed; a length the model hasn't is refused.
  table(R"({"table":{"routes":[],"policy":{"providers":{"fal":true}}}})");
  EXPECT_EQ(said(kling("auto", 5)), "ok");
  EXPECT_EQ(said(kling("16:9", 20)), refused);
  // Nobody may make it now: the same sentence for settings that would fit.
  table(R"({"table":{"routes":[],"policy":{"providers":{"fal":false,"magnific":true}}}})");
  EXPECT_EQ(said(kling("16:9", 5)), refused);

  // Signed out, the engine's table still decides; only without an engine is nothing checked.
  struct SignedOut : quorvella_test::ServiceEngine {
    using ServiceEngine::ServiceEngine;
    bool signed_in() const override { return false; }
  };
  core.sync = std::make_shared<SignedOut>(rt.executor(), service);
  fresh();
  EXPECT_EQ(said(kling("16:9", 5)), refused);
  core.sync = nullptr;
  fresh();
  EXPECT_EQ(said(kling("16:9", 5)), "ok");
}

}  // namespace
