#pragma once
// Who makes a run for the generation service, and how the maker is chosen.

#include <string_view>

#include "base/json_fwd.hpp"
#include "gen/error/error.hpp"

namespace quorvella_gen::provider {

// In this order wherever providers are ordered: fal first.
enum class ProviderId { fal, magnific };

std::string_view to_string(ProviderId id);

// The person's or studio's choice of maker: one provider, or the cheaper of equal pictures.
struct Choice {
  enum class Kind { fal, magnific, best };
  Kind kind = Kind::best;

  // Exactly "fal", "magnific" or "best"; anything else is "unknown provider {text}".
  static Result<Choice> from_str(std::string_view text);
  std::string_view spelling() const;
  bool operator==(const Choice&) const = default;
};

}  // namespace quorvella_gen::provider

namespace quorvella_base::json {

template <>
struct Decode<quorvella_gen::provider::ProviderId> {
  static Read<quorvella_gen::provider::ProviderId> read(const boost::json::value& v);
};

template <>
struct Decode<quorvella_gen::provider::Choice> {
  static Read<quorvella_gen::provider::Choice> read(const boost::json::value& v);
};

}  // namespace quorvella_base::json
