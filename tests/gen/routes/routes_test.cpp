/*
 * Covers the route table from JSON to decision. The first tests read tables from text and compare
 * their versions; the later ones build them in code and ask who makes a press, whether a route
 * takes it, which endpoint a video uses and how a model row shrinks to what its route offers.
 * Small builders supply the shared pieces: `spec` is the picture mapping behind both the JSON
 * tests and magnific_route, and video_spec its counterpart for clips. A change to either shifts
 * many expected values below.
 */
#include "gen/routes/routes.hpp"

#include <gtest/gtest.h>

#include "gen/capabilities/catalogue.hpp"
#include "gen/routes/routes_json.hpp"

namespace {

namespace caps = quorvella_gen::capabilities;
namespace models = quorvella_gen::models;
namespace routes = quorvella_gen::routes;
namespace json = quorvella_base::json;
using routes::ProviderId;

// Malformed JSON and a well-formed table of the wrong shape both give nullopt, so a failing case
// does not tell which step refused it.
std::optional<routes::RouteTable> table_of(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::nullopt;
  auto t = json::decode<routes::RouteTable>(v.value());
  if (!t) return std::nullopt;
  return t.value();
}

// A null resolution differs from a missing one: "1K" is offered but has no value of its own, while
// "2K" is sent as "2k".
constexpr std::string_view spec =
    R"({"create":"c","aspect_field":"ar","aspects":{"1:1":"square","16:9":"wide"},"resolutions":{"1K":null,"2K":"2k"},)"
    R"("max_count":2,"references_field":"refs","reference_shape":"urls","max_references":3})";

// `extra` is spliced in before the closing brace, so unless empty it must start with a comma.
std::string route(std::string_view extra) {
  return std::string(R"({"model":"nano-banana-2","provider":"magnific","verified":true)") + std::string(extra) + "}";
}

std::string table(const std::vector<std::string>& rs, std::string_view policy) {
  std::string out = R"({"routes":[)";
  for (std::size_t i = 0; i < rs.size(); ++i) out += (i ? "," : "") + rs[i];
  return out + R"(],"policy":)" + std::string(policy) + "}";
}

TEST(RouteTableRead, WhatReadsAndWhatDoesNot) {
  auto empty = table_of(R"({"routes":[],"policy":{}})");
  ASSERT_TRUE(empty);
  // A policy may be empty; its choice then reads as "best" and no provider is listed.
  EXPECT_EQ(empty->policy.choice.spelling(), "best");
  EXPECT_TRUE(empty->policy.providers.empty());

  auto bare = table_of(table({R"({"model":"m","provider":"magnific"})"}, "{}"));
  ASSERT_TRUE(bare);
  routes::Route plain;
  plain.model = "m";
  plain.provider = ProviderId::magnific;
  // Fields left out of the JSON, such as `verified`, read as the defaults of a fresh Route.
  EXPECT_EQ(bare->routes[0], plain);

  // "note" is no known field, and the table still reads.
  std::string with_spec = route(std::string(R"(,"magnific":)") + std::string(spec) + R"(,"note":"ignored")");
  auto spec_table = table_of(table({with_spec}, R"({"providers":{"magnific":true,"fal":false},"pins":{"x":"fal"}})"));
  ASSERT_TRUE(spec_table);
  EXPECT_EQ(spec_table->routes[0].magnific->resolutions.at("1K"), std::nullopt);
  EXPECT_TRUE(spec_table->routes[0].magnific->fixed.empty());

  // Leaving `verified` out is fine, but null is not. Provider names must match exactly, in routes,
  // in the provider switches and in pins, and so must the choice. The magnific cases lack
  // max_references, go below zero, or use 4294967296, one more than 32 bits hold. Video
  // resolutions, unlike picture ones, may not be null. The last text lacks its policy.
  const std::vector<std::string> unreadable = {
      table({R"({"model":"m","provider":"magnific","verified":null})"}, "{}"),
      table({R"({"model":"m","provider":"Magnific"})"}, "{}"),
      table({R"({"model":"m","provider":"other"})"}, "{}"),
      table({R"({"provider":"fal"})"}, "{}"),
      table({}, R"({"providers":{"other":true}})"),
      table({}, R"({"pins":{"m":"other"}})"),
      table({}, R"({"choice":"Best"})"),
      table({}, R"({"choice":null})"),
      table({route(R"(,"magnific":{"create":"c","aspect_field":"ar","aspects":{},"resolutions":{},"max_count":1,"references_field":"r","reference_shape":"urls"})")}, "{}"),
      table({route(R"(,"magnific":{"create":"c","aspect_field":"ar","aspects":{},"resolutions":{},"max_count":-1,"references_field":"r","reference_shape":"urls","max_references":1})")}, "{}"),
      table({route(R"(,"magnific":{"create":"c","aspect_field":"ar","aspects":{},"resolutions":{},"max_count":4294967296,"references_field":"r","reference_shape":"urls","max_references":1})")}, "{}"),
      table({route(R"(,"magnific_video":{"modes":{},"resolutions":{"1K":null},"durations":[],"duration_as_string":false,"aspects":{}})")}, "{}"),
      R"({"routes":[]})",
  };
  for (const auto& text : unreadable) EXPECT_FALSE(table_of(text)) << text;

  auto mode = table_of(table({route(R"(,"magnific_video":{"modes":{"t2v":{"create":"v","note":1}},"resolutions":{},"durations":[5],"duration_as_string":false,"aspects":{}})")}, "{}"));
  ASSERT_TRUE(mode);
  // A mode may leave out max_references; it then reads as 0, which refuses any reference (see the
  // Plan test).
  EXPECT_EQ(mode->routes[0].magnific_video->modes.at("t2v").max_references, 0u);
}

TEST(RouteTableVersion, FollowsContentNotSpelling) {
  // Three spellings of the same two routes. `reordered` shuffles object keys and adds an ignored
  // "note", which must not change the version. `swapped` exchanges the routes in the list, which
  // must: choose() goes by list order, so that table can decide differently.
  auto a = table_of(table({route(std::string(R"(,"magnific":)") + std::string(spec)), R"({"model":"b","provider":"magnific"})"},
                          R"({"providers":{"fal":true,"magnific":true}})"));
  auto reordered = table_of(table({route(std::string(R"(,"note":"x","magnific":)") +
                                         R"({"aspects":{"16:9":"wide","1:1":"square"},"create":"c","aspect_field":"ar","resolutions":{"2K":"2k","1K":null},)"
                                         R"("max_count":2,"references_field":"refs","reference_shape":"urls","max_references":3})"),
                                   R"({"model":"b","provider":"magnific"})"},
                                  R"({"providers":{"magnific":true,"fal":true}})"));
  auto swapped = table_of(table({R"({"model":"b","provider":"magnific"})", route(std::string(R"(,"magnific":)") + std::string(spec))},
                                R"({"providers":{"fal":true,"magnific":true}})"));
  ASSERT_TRUE(a && reordered && swapped);
  EXPECT_EQ(a->version().size(), 16u);
  EXPECT_EQ(a->version(), reordered->version());
  EXPECT_NE(a->version(), swapped->version());
  // Written back in declared order, it reads to the same table.
  EXPECT_EQ(table_of(json::write(routes::to_json(*a))), a);
}

// The defaults are a press that `spec` accepts: its aspects include 1:1, its resolutions 1K, and
// one picture is within its limit of 2.
models::GenSettings press(std::string aspect = "1:1", std::string resolution = "1K", std::uint32_t count = 1) {
  models::GenSettings s;
  s.prompt = "a lighthouse";
  s.model_id = "nano-banana-2";
  s.aspect = std::move(aspect);
  s.resolution = std::move(resolution);
  s.count = count;
  return s;
}

// `per_image` sets the same price for 1K and 2K, and nullopt leaves the route unpriced.
// `same_picture` matters to the "best" choice, which passes over a cheaper route when it is false.
routes::Route magnific_route(std::optional<double> per_image, bool same_picture = true) {
  routes::Route r;
  r.model = "nano-banana-2";
  r.provider = ProviderId::magnific;
  r.verified = true;
  r.same_picture = same_picture;
  r.magnific = json::decode<routes::MagnificSpec>(json::parse_strict(spec).value()).value();
  if (per_image) {
    caps::Price p;
    p.per_image = std::map<std::string, double>{{"1K", *per_image}, {"2K", *per_image}};
    r.price = p;
  }
  return r;
}

// `choice` must be a known spelling, because the result of from_str is unwrapped without a check.
routes::RouteTable with(std::vector<routes::Route> rs, std::map<ProviderId, bool> providers, std::string choice = "best",
                        std::map<std::string, ProviderId> pins = {}) {
  routes::RouteTable t;
  t.routes = std::move(rs);
  t.policy.providers = std::move(providers);
  t.policy.pins = std::move(pins);
  t.policy.choice = routes::Choice::from_str(choice).value();
  return t;
}

// "fal", "none", or "magnific <estimate> #<route index>".
std::string pick(const routes::RouteTable& t, const models::GenSettings& s = press(),
                 const caps::ModelRow& row = caps::model("nano-banana-2").value()) {
  auto p = t.choose(row, s);
  if (!p) return "none";
  // A pick without a route means fal; a missing estimate prints as "-".
  if (!p->route) return fmt::format("fal {}", p->estimate ? fmt::format("{}", *p->estimate) : "-");
  // The index comes from comparing routes by value, so of two equal routes the first is reported.
  auto at = std::find(t.routes.begin(), t.routes.end(), *p->route) - t.routes.begin();
  return fmt::format("magnific {} #{}", p->estimate ? fmt::format("{}", *p->estimate) : "-", at);
}

TEST(Choose, ProvidersChoicesAndPins) {
  const bool on = true, off = false;
  auto cheap = magnific_route(0.01);
  auto same = magnific_route(0.08);
  auto other = magnific_route(0.01, false);
  auto unpriced = magnific_route(std::nullopt);
  auto refusing = magnific_route(0.01);
  // The default press asks for 1:1, so without that aspect the route turns it down.
  refusing.magnific->aspects.erase("1:1");
  struct Case {
    routes::RouteTable table;
    std::string want;
  };
  // With no provider listed fal is on and magnific off. Only the model's first route counts: when
  // it refuses, the usable one behind it does not step in. Under "best", magnific must be priced,
  // give the same picture and be strictly cheaper: 0.01 beats fal's 0.08, while an equal 0.08
  // stays with fal. A pin overrides the price comparison either way. Choosing "magnific" still
  // falls back to fal when the route refuses. With fal off an unpriced route is used, at an
  // estimate of 0.
  const std::vector<Case> cases = {
      {with({cheap}, {}), "fal 0.08"},
      {with({cheap}, {{ProviderId::fal, on}}), "fal 0.08"},
      {with({cheap}, {{ProviderId::fal, off}}), "none"},
      {with({refusing, cheap}, {{ProviderId::fal, off}, {ProviderId::magnific, on}}), "none"},
      {with({unpriced, cheap}, {{ProviderId::fal, off}, {ProviderId::magnific, on}}), "magnific 0 #0"},
      {with({same}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}), "fal 0.08"},
      {with({other}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}), "fal 0.08"},
      {with({cheap}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}), "magnific 0.01 #0"},
      {with({unpriced}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}), "fal 0.08"},
      {with({same}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}, "best", {{"nano-banana-2", ProviderId::magnific}}),
       "magnific 0.08 #0"},
      {with({cheap}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}, "best", {{"nano-banana-2", ProviderId::fal}}),
       "fal 0.08"},
      {with({same, other}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}, "magnific"), "magnific 0.08 #0"},
      {with({refusing}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}, "magnific"), "fal 0.08"},
      {with({cheap}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}, "fal"), "fal 0.08"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pick(cases[i].table), cases[i].want) << "case " << i;

  // fal without an estimate sorts after every priced route.
  auto unpriced_row = caps::model("nano-banana-2").value();
  // The row is a copy, so emptying its prices leaves the catalogue as it was.
  unpriced_row.price.per_image->clear();
  EXPECT_EQ(pick(with({same}, {{ProviderId::fal, on}, {ProviderId::magnific, on}}), press(), unpriced_row), "magnific 0.08 #0");
}

TEST(Choose, MakersAndPrices) {
  auto row = caps::model("nano-banana-2").value();
  auto unpriced = magnific_route(std::nullopt);
  using V = std::vector<ProviderId>;
  // An unpriced route is left out while fal is on, and becomes the sole maker once fal is off.
  EXPECT_EQ(with({unpriced}, {}).makers(row), V{ProviderId::fal});
  EXPECT_EQ(with({unpriced}, {{ProviderId::fal, true}, {ProviderId::magnific, true}}).makers(row), V{ProviderId::fal});
  EXPECT_EQ(with({unpriced}, {{ProviderId::fal, false}, {ProviderId::magnific, true}}).makers(row), V{ProviderId::magnific});
  EXPECT_EQ(with({magnific_route(0.1)}, {{ProviderId::fal, true}, {ProviderId::magnific, true}}).makers(row),
            (V{ProviderId::fal, ProviderId::magnific}));
  // prices() turns false when fal is off and magnific on; switching fal off alone is not enough.
  EXPECT_TRUE(with({}, {}).prices());
  EXPECT_TRUE(with({}, {{ProviderId::fal, false}}).prices());
  EXPECT_FALSE(with({}, {{ProviderId::fal, false}, {ProviderId::magnific, true}}).prices());
}

TEST(Takes, PictureRefusals) {
  auto row = caps::model("nano-banana-2").value();
  auto r = magnific_route(0.1);
  // With a count field one request can ask for several pictures, and max_count then applies. The
  // reset further down lifts that limit.
  r.magnific->count_field = "n";
  struct Case {
    models::GenSettings settings;
    std::optional<std::string> want;
  };
  // Four references, one more than `spec` allows.
  auto refs = press();
  for (int i = 0; i < 4; ++i) refs.references.push_back(models::Ref::make("img:" + std::to_string(i), models::RefKind::plain));
  // nullopt means the route takes the press; otherwise the text is the reason. Resolution is
  // checked before aspect: 9:16 at 4K fails both but reports "no 4K".
  const std::vector<Case> cases = {
      {press(), std::nullopt},
      {press("9:16", "4K"), "no 4K"},
      {press("9:16", "2K"), "no 9:16"},
      {refs, "takes 3 references at most"},
      {press("1:1", "1K", 3), "makes 2 at a time at most"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes::takes(r, row, c.settings), c.want);
  r.magnific->count_field.reset();
  // Without a count field 4 pictures pass despite max_count 2, since press::jobs splits such a
  // press into single-picture jobs.
  EXPECT_EQ(routes::takes(r, row, press("1:1", "1K", 4)), std::nullopt);
  r.magnific.reset();
  EXPECT_EQ(routes::takes(r, row, press()), "no mapping");
}

routes::MagnificVideoMode mode(std::string create) {
  routes::MagnificVideoMode m;
  m.create = std::move(create);
  return m;
}

// "t2v" has no poll address and repeats {res} in its path; "i2v" has its own poll address and
// takes a start picture but no end. There is no "r2v" mode, so references are refused until a test
// adds one.
routes::MagnificVideoSpec video_spec() {
  routes::MagnificVideoSpec s;
  s.modes["t2v"] = mode("m/{res}/t2v/{res}");
  s.modes["t2v"].aspect_field = "ar";
  s.modes["i2v"] = mode("m/i2v");
  s.modes["i2v"].poll = "m/i2v/poll";
  s.modes["i2v"].start = "first";
  s.resolutions = {{"1080p", "1080"}};
  s.durations = {5, 10};
  s.aspects = {{"16:9", "wide"}};
  return s;
}

// The arguments steer which mode plan() looks for: nothing extra leads to "t2v", a start picture
// to "i2v", references to "r2v". The aspect and resolution are ones that video_spec offers.
models::GenSettings clip(std::uint32_t seconds, bool start = false, bool end = false, std::size_t refs = 0) {
  auto s = press("16:9", "1080p");
  s.model_id = "kling-o3";
  models::VideoSettings v;
  v.duration = seconds;
  if (start) v.start = models::Ref::make("img:s", models::RefKind::plain);
  if (end) v.end = models::Ref::make("img:e", models::RefKind::plain);
  s.video = v;
  for (std::size_t i = 0; i < refs; ++i) s.references.push_back(models::Ref::make("img:" + std::to_string(i), models::RefKind::plain));
  return s;
}

TEST(Plan, RefusalsAndEndpoints) {
  auto row = caps::model("kling-o3").value();
  auto spec = video_spec();
  // Captures `spec` by reference, so the mode added near the end is seen by the last check.
  auto refusal = [&](const models::GenSettings& s) { auto p = spec.plan(row, s); return p ? std::string("ok") : p.error(); };
  EXPECT_EQ(refusal(press()), "not a video");
  EXPECT_EQ(refusal(clip(7)), "no 7 s");
  EXPECT_EQ(refusal(clip(5, false, false, 1)), "no r2v");
  // "i2v" names a field for the start but none for the end, so giving both is refused.
  EXPECT_EQ(refusal(clip(5, true, true)), "no Start or End there");
  auto odd = clip(5);
  odd.aspect = "1:1";
  EXPECT_EQ(refusal(odd), "no 1:1");
  auto other_res = clip(5);
  other_res.resolution = "720p";
  EXPECT_EQ(refusal(other_res), "no 720p");
  auto bare = row;
  // A row without video settings supports no mode, whatever the spec offers.
  bare.video.reset();
  EXPECT_EQ(spec.plan(bare, clip(5)).error(), "no mode");

  auto t2v = spec.plan(row, clip(5)).value();
  // Each {res} is replaced by the mapped value: 1080p maps to "1080", giving m/1080/t2v/1080. With
  // no poll address set, polling uses the same path.
  EXPECT_EQ(t2v.create, "m/1080/t2v/1080");
  EXPECT_EQ(t2v.poll, "m/1080/t2v/1080");
  EXPECT_EQ(spec.plan(row, clip(10, true)).value().poll, "m/i2v/poll");

  // Having the mode and a references field is not enough: max_references is still 0, so a single
  // reference is one too many.
  spec.modes["r2v"] = mode("m/r2v");
  spec.modes["r2v"].references = "refs";
  EXPECT_EQ(refusal(clip(5, false, false, 1)), "takes 0 references at most");
}

TEST(Narrow, CutsARowToItsRouteWhenEverythingGoesToMagnific) {
  // Narrowing applies when fal is off and magnific on. With other settings, such as those in the
  // loop below, the row must come back unchanged.
  const std::map<ProviderId, bool> only = {{ProviderId::fal, false}, {ProviderId::magnific, true}};
  auto row = caps::model("nano-banana-2").value();
  auto r = magnific_route(std::nullopt);
  r.magnific->count_field = "n";
  r.magnific->prompt_max_chars = 100;
  for (const auto& providers : std::vector<std::map<ProviderId, bool>>{{}, {{ProviderId::fal, true}, {ProviderId::magnific, true}}}) {
    EXPECT_EQ(with({r}, providers).narrow(row), row);
  }
  // The lists shrink to what `spec` maps. max_count becomes 2 because the route has a count field,
  // and the prompt limit drops to the route's 100. The missing price does not matter.
  auto picture = with({r}, only).narrow(row);
  EXPECT_EQ(picture.resolutions, (std::vector<std::string>{"1K", "2K"}));
  EXPECT_EQ(picture.aspects, (std::vector<std::string>{"1:1", "16:9"}));
  EXPECT_EQ(picture.max_references, 3u);
  EXPECT_EQ(picture.max_count, 2u);
  EXPECT_EQ(picture.prompt_max_chars, 100u);

  // The default must stay among the offered values: with 1K gone it moves to 2K. With no
  // resolutions left there is nothing to move to, and "1K" stays.
  r.magnific->resolutions = {{"2K", "2k"}};
  EXPECT_EQ(with({r}, only).narrow(row).default_resolution, "2K");
  r.magnific->resolutions.clear();
  auto none = with({r}, only).narrow(row);
  EXPECT_TRUE(none.resolutions.empty());
  EXPECT_EQ(none.default_resolution, "1K");

  auto video_row = caps::model("kling-o3").value();
  routes::Route v;
  v.model = "kling-o3";
  v.provider = ProviderId::magnific;
  v.verified = true;
  v.magnific_video = video_spec();
  // Start and end follow the modes: "i2v" has a start field and no end field. Without an "r2v"
  // mode no references are allowed.
  auto clipped = with({v}, only).narrow(video_row);
  EXPECT_EQ(clipped.video->durations, (std::vector<std::uint32_t>{5, 10}));
  EXPECT_EQ(clipped.video->default_duration, 5u);
  EXPECT_EQ(clipped.aspects, (std::vector<std::string>{"16:9"}));
  EXPECT_TRUE(clipped.video->start);
  EXPECT_FALSE(clipped.video->end);
  EXPECT_EQ(clipped.max_references, 0u);
  // 8 is not among the route's 5 and 10, so the default moves to 5, the first on the list,
  // although 10 is nearer.
  video_row.video->default_duration = 8;
  // "i2v" was the mode with a start field, so removing it takes the start picture away from the
  // row.
  v.magnific_video->modes.erase("i2v");
  auto moved = with({v}, only).narrow(video_row);
  EXPECT_EQ(moved.video->default_duration, 5u);
  EXPECT_FALSE(moved.video->start);
}

}  // namespace
