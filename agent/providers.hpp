#pragma once
// Inside the providers: their makers and the small readers their parsers share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agent/provider.hpp"

namespace quorvella_agent {

std::unique_ptr<Provider> anthropic(quorvella_gen::http::Client client, std::string base);
// OpenAI's chat completions, and OpenRouter's copy of them under its own label.
std::unique_ptr<Provider> chat_completions(quorvella_gen::http::Client client, std::string base,
                                           std::string label);
std::unique_ptr<Provider> google(quorvella_gen::http::Client client, std::string base);

// One event's data as an object; none when it isn't JSON or isn't an object.
std::optional<boost::json::object> parse_event(std::string_view data);
// A member of that type, else empty, null or 0 (an integer that fits; a fraction counts as 0).
std::string_view str(const boost::json::object& o, std::string_view key);
const boost::json::object* obj(const boost::json::object& o, std::string_view key);
const boost::json::array* arr(const boost::json::object& o, std::string_view key);
std::int64_t num(const boost::json::object& o, std::string_view key);

// A document part's PDF read from its "path", in Base64; none when it can't be read.
std::optional<std::string> document_base64(const boost::json::object& part);
// What the model reads in place of a PDF that is gone.
std::string missing_document(const boost::json::object& part);
// A compaction's summary as the model reads it.
std::string summary_text(const boost::json::object& message);

}  // namespace quorvella_agent
