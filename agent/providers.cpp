/*
 * Turns a provider's name into a client for its API, and reads members out of the JSON that such
 * clients handle. A name is looked up in one table; its row gives the base address, which an
 * environment variable can replace, and the name then picks the maker that gets the HTTP client
 * and the base. The readers treat a missing member and one of the wrong type alike, so a caller
 * needs one test instead of two. Nothing is kept between calls.
 */
#include "agent/providers.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"

namespace quorvella_agent {

namespace json = boost::json;
namespace http = quorvella_gen::http;

namespace {

struct Known {
  std::string_view name;
  std::string_view label;
  std::string_view base;
};

constexpr Known known[] = {
    {"anthropic", "Anthropic", "https://api.anthropic.com"},
    {"openai", "OpenAI", "https://api.openai.com"},
    {"openrouter", "OpenRouter", "https://openrouter.ai/api"},
    {"google", "Google", "https://generativelanguage.googleapis.com"},
};

// The base from the environment when it is https anywhere or http on 127.0.0.1.
Outcome<std::string> base_of(const Known& k) {
  std::string variable = "QUORVELLA_AGENT_BASE_";
  // Changes ASCII letters only, whatever the locale: the name "openai" reads
  // QUORVELLA_AGENT_BASE_OPENAI.
  for (char c : k.name) variable += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const char* given = std::getenv(variable.c_str());
  if (given == nullptr || *given == '\0') return std::string(k.base);
  std::string base(given);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto origin = http::origin_of(base);
  // The host is compared as text, so http with the name localhost is refused.
  bool fine = origin && (origin.value().scheme == "https" ||
                         (origin.value().scheme == "http" && origin.value().host == "127.0.0.1"));
  if (!fine) return Failure{fmt::format("{} must be an https address, or http on 127.0.0.1", variable)};
  return base;
}

}  // namespace

bool known_provider(std::string_view name) {
  for (const auto& k : known) {
    if (k.name == name) return true;
  }
  return false;
}

Outcome<std::unique_ptr<Provider>> provider(std::string_view name, http::Client client) {
  for (const auto& k : known) {
    if (k.name != name) continue;
    auto base = base_of(k);
    if (!base) return base.error();
    if (name == "anthropic") return anthropic(std::move(client), std::move(base).value());
    if (name == "google") return google(std::move(client), std::move(base).value());
    // The names left here are openai and openrouter, which differ only in base and label.
    return chat_completions(std::move(client), std::move(base).value(), std::string(k.label));
  }
  return Failure{fmt::format("Unknown assistant provider {}", name)};
}

std::optional<json::object> parse_event(std::string_view data) {
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// The view points into `o`, so it holds only while `o` lives and that member stays unchanged.
std::string_view str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return it->value().as_string();
}

const json::object* obj(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_object();
}

const json::array* arr(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_array();
}

std::int64_t num(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().as_int64();
  // Parsing gives an unsigned value only for an integer too large for int64, so a parsed
  // 9223372036854775808 ends as 0; a smaller unsigned one can come from an object built in code.
  if (it->value().is_uint64() && it->value().as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->value().as_uint64());
  return 0;
}

std::optional<std::string> document_base64(const json::object& part) {
  std::string path(str(part, "path"));
  // Covers a part without a "path" and one whose "path" isn't a string, since str gives empty for
  // both.
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return quorvella_base::base64(bytes);
}

std::string missing_document(const json::object& part) {
  return fmt::format("[The PDF {} isn't available any more.]", str(part, "filename"));
}

// Fits the entry SessionFile::messages() makes for a summary, with the words under "text".
std::string summary_text(const json::object& message) {
  return fmt::format("A summary of our conversation so far:\n\n{}", str(message, "text"));
}

}  // namespace quorvella_agent
