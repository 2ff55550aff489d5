#pragma once
// What the model is told: the film tools it may call, with their argument schemas; the system
// prompt around the film's capabilities; and the built-in model table with prices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/provider.hpp"

namespace quorvella_agent {

// The 29 film tools, by the names the program's film calls take.
const std::vector<ToolSpec>& film_tools();
bool is_film_tool(std::string_view name);

// The prefix tool steps carry in events, so the program knows them for its own.
inline constexpr std::string_view tool_prefix = "mcp__quorvella__";

std::string system_prompt(const boost::json::value& capabilities);

struct Model {
  std::string_view provider;
  std::string_view id;
  std::string_view label;
  std::int64_t context = 0;  // tokens
  double input_usd = 0;      // per million tokens
  double output_usd = 0;
};

const std::vector<Model>& models();
// The model of that provider and id; none when the table doesn't hold it.
std::optional<Model> model(std::string_view provider, std::string_view id);
// The "models" reply: one entry per provider with its models.
boost::json::value models_value();
// The cost of `usage` with that model in US dollars; 0 for a model the table doesn't price.
double estimated_usd(std::string_view provider, std::string_view id, Usage usage);

}  // namespace quorvella_agent
