#pragma once
// The model providers behind one interface. A conversation is kept in one neutral form (the
// session file's messages) and each provider turns it into its own API's request and reads its
// own stream back into a `ModelReply`.
//
// Neutral messages, as JSON objects:
//   {"role":"user","content":[parts]}             parts: {"type":"text","text"},
//                                                 {"type":"image","mimeType","data"},
//                                                 {"type":"document","id","filename","path"}
//   {"role":"assistant","id","content":[parts]}   parts: {"type":"text","text"},
//                                                 {"type":"thinking","text","signature"},
//                                                 {"type":"toolCall","id","name","args"}
//   {"role":"tool","results":[{"id","name","isError","content":[text and image parts]}]}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gen/http/client.hpp"

namespace quorvella_agent {

// A failure of a model request: the text a person reads, with the provider's status and words.
struct Failure {
  std::string text;
};
template <class T>
using Outcome = quorvella_base::Outcome<T, Failure>;

struct ToolSpec {
  std::string name;
  std::string description;
  boost::json::value parameters;  // a JSON schema object
};

struct Ask {
  std::string model;
  std::string key;
  std::string system;
  boost::json::array messages;  // neutral, repaired (see `repaired`)
  const std::vector<ToolSpec>* tools = nullptr;
  std::int64_t max_tokens = 8192;
};

struct Usage {
  std::int64_t input = 0;  // cached input included
  std::int64_t output = 0;
};

struct ToolCall {
  std::string id;  // the provider's, empty when it gives none
  std::string name;
  boost::json::value args;
};

struct ModelReply {
  std::string id;  // the provider's message id, empty when it gives none
  boost::json::array content;  // neutral assistant parts, in order
  Usage usage;
  std::string text() const;
  std::vector<std::string> thinking() const;
  std::vector<ToolCall> calls() const;
};

// What a stream shows while it runs. `text` gets each visible piece of the answer; `activity`
// every arrival of bytes, visible or not (pings, keep-alives, thinking).
struct Watch {
  std::function<void(std::string_view)> text;
  std::function<void()> activity;
};

struct Limits {
  std::chrono::milliseconds idle{90000};     // a stream silent this long fails
  std::chrono::milliseconds total{3600000};  // the whole request
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The name people read in errors ("Anthropic").
  virtual std::string_view label() const = 0;
  // One streamed answer. `cancel` ends it; the caller knows it fired.
  virtual boost::asio::awaitable<Outcome<ModelReply>> stream(const Ask& ask, const Watch& watch, Limits limits,
                                                             quorvella_gen::http::Cancel cancel) = 0;
  // One answer as a whole, under `timeout`.
  boost::asio::awaitable<Outcome<ModelReply>> call(const Ask& ask, std::chrono::milliseconds timeout,
                                                   quorvella_gen::http::Cancel cancel);
};

// The provider of that name ("anthropic", "openai", "openrouter", "google"), over `client`; its
// base is built in unless the environment's QUORVELLA_AGENT_BASE_<NAME> replaces it (https, or
// http on 127.0.0.1 only). None for another name; a refused base is a failure.
Outcome<std::unique_ptr<Provider>> provider(std::string_view name, quorvella_gen::http::Client client);

// The provider names the host knows.
bool known_provider(std::string_view name);

// A history the APIs accept: every tool call of an assistant has its result, a failed one for the
// calls a turn cut off left unanswered. (Each provider merges consecutive messages of one role.)
boost::json::array repaired(const boost::json::array& messages);

// A key only goes into a header: one holding a line break or another control character can't.
bool key_sendable(std::string_view key);

}  // namespace quorvella_agent
