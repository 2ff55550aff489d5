/*
 * Turns provider names and choices into text and back; an unknown name comes back as an error and
 * never falls to a default.
 */
#include "gen/provider/provider.hpp"

#include "base/json.hpp"

namespace quorvella_gen::provider {

std::string_view to_string(ProviderId id) { return id == ProviderId::fal ? "fal" : "magnific"; }

Result<Choice> Choice::from_str(std::string_view text) {
  if (text == "fal") return Choice{Kind::fal};
  if (text == "magnific") return Choice{Kind::magnific};
  if (text == "best") return Choice{Kind::best};
  return Error::rejected("unknown provider " + std::string(text));
}

std::string_view Choice::spelling() const {
  switch (kind) {
    case Kind::fal:
      return "fal";
    case Kind::magnific:
      return "magnific";
    case Kind::best:
      return "best";
  }
  // Reached only with a kind outside the enum.
  return "best";
}

}  // namespace quorvella_gen::provider

namespace quorvella_base::json {

namespace provider = quorvella_gen::provider;

Read<provider::ProviderId> Decode<provider::ProviderId>::read(const value& v) {
  // The cast relies on the spellings standing in the enum's order: index 0 is fal, 1 is magnific.
  BOOST_OUTCOME_TRY(auto i, read_variant(v, {"fal", "magnific"}));
  return static_cast<provider::ProviderId>(i);
}

Read<provider::Choice> Decode<provider::Choice>::read(const value& v) {
  if (!v.is_string()) return invalid_type(v, "a choice");
  auto c = provider::Choice::from_str(v.get_string());
  // Repeats from_str's text, since this reader must fail with a JsonError.
  if (!c) return JsonError{"unknown provider " + std::string(v.get_string())};
  return c.value();
}

}  // namespace quorvella_base::json
