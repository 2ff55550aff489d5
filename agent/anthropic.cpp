// Anthropic's Messages API: POST {base}/v1/messages with the key in "x-api-key"; the answer
// streams as named events from message_start to message_stop.
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/providers.hpp"
#include "agent/stream.hpp"

namespace quorvella_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Turns one stored part into an Anthropic content block. anthropic_messages uses it for user
// content and for the content of tool results, so pictures and PDFs take the same shape in both. A
// part that is neither "image" nor "document" must carry "text": at() throws when a needed key is
// missing.
json::object anthropic_part(const json::object& p) {
  const auto& type = p.at("type").as_string();
  if (type == "image") {
    return {{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", p.at("mimeType")}, {"data", p.at("data")}}}};
  }
  if (type == "document") {
    auto data = document_base64(p);
    // When document_base64 yields nothing, a text block stands in for the PDF, so the rest of the
    // message still goes out.
    if (!data) return {{"type", "text"}, {"text", missing_document(p)}};
    return {{"type", "document"},
            {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", std::move(*data)}}}};
  }
  return {{"type", "text"}, {"text", p.at("text")}};
}

// Consecutive messages of one role are merged: the API wants them to alternate.
void add(json::array& out, std::string_view role, json::array content) {
  // Empty content makes no message. An assistant turn that held just unsigned thinking converts to
  // an empty array and ends here, and the user messages on either side of it then merge.
  if (content.empty()) return;
  // Tool results go out under the user role, so results followed by a user message become one: two
  // tool_result blocks and then one text block end as a single content array of three, in that
  // order.
  if (!out.empty() && out.back().as_object().at("role").as_string() == role) {
    auto& into = out.back().as_object().at("content").as_array();
    for (auto& c : content) into.push_back(std::move(c));
    return;
  }
  out.push_back(json::object{{"role", role}, {"content", std::move(content)}});
}

// Builds the "messages" array from the stored history, in order. The system prompt isn't part of
// it: stream() sends that in a field of its own. A role not matched below adds nothing.
json::array anthropic_messages(const json::array& messages) {
  json::array out;
  for (const auto& v : messages) {
    const auto& m = v.as_object();
    const auto& role = m.at("role").as_string();
    json::array content;
    if (role == "user") {
      for (const auto& p : m.at("content").as_array()) content.push_back(anthropic_part(p.as_object()));
      add(out, "user", std::move(content));
    } else if (role == "assistant") {
      for (const auto& pv : m.at("content").as_array()) {
        const auto& p = pv.as_object();
        const auto& type = p.at("type").as_string();
        // Empty text is left out, since the API refuses empty text blocks.
        if (type == "text" && !p.at("text").as_string().empty()) {
          content.push_back(json::object{{"type", "text"}, {"text", p.at("text")}});
        } else if (type == "thinking" && p.contains("signature") && !p.at("signature").as_string().empty()) {
          // Thinking goes back with the signature the API checks it by. ChatParser and
          // GoogleParser store theirs with an empty signature, so thinking from those providers is
          // dropped here when the history is sent to Anthropic.
          content.push_back(
              json::object{{"type", "thinking"}, {"thinking", p.at("text")}, {"signature", p.at("signature")}});
        } else if (type == "toolCall") {
          // "input" has to be an object. finish() stores whatever JSON the arguments parsed to, so
          // an array or a number can be in the history; it becomes an empty object here.
          json::value input = p.at("args").is_object() ? p.at("args") : json::value(json::object{});
          content.push_back(
              json::object{{"type", "tool_use"}, {"id", p.at("id")}, {"name", p.at("name")}, {"input", input}});
        }
      }
      add(out, "assistant", std::move(content));
    } else if (role == "tool") {
      for (const auto& rv : m.at("results").as_array()) {
        const auto& r = rv.as_object();
        json::array blocks;
        for (const auto& p : r.at("content").as_array()) blocks.push_back(anthropic_part(p.as_object()));
        content.push_back(json::object{
            {"type", "tool_result"}, {"tool_use_id", r.at("id")}, {"is_error", r.at("isError")}, {"content", blocks}});
      }
      add(out, "user", std::move(content));
    } else if (role == "summary") {
      // The short answer after the summary keeps the roles alternating. Without it, add() would
      // merge the next user message into the summary.
      add(out, "user", json::array{json::object{{"type", "text"}, {"text", summary_text(m)}}});
      add(out, "assistant", json::array{json::object{{"type", "text"}, {"text", "Understood."}}});
    }
  }
  return out;
}

// Gathers the stream into reply. Blocks stay in blocks_ while their deltas arrive, and finish()
// moves them to reply.content at message_stop; until then reply holds just the id and the usage.
// event() returns false after setting failure, and true to go on.
class AnthropicParser final : public Parser {
 public:
  bool event(std::string_view name, std::string_view data) override {
    auto parsed = parse_event(data);
    if (!parsed) {
      failure = "Anthropic sent a stream line that isn't JSON";
      return false;
    }
    const json::object& e = *parsed;
    // The event's own name decides; without one, the "type" inside the JSON does.
    const std::string_view type = name.empty() ? str(e, "type") : name;
    if (type == "message_start") {
      if (const auto* m = obj(e, "message")) {
        reply.id = std::string(str(*m, "id"));
        if (const auto* u = obj(*m, "usage")) {
          // Tokens read from or written to the prompt cache are counted apart from input_tokens,
          // so the three are added: 100 fresh, 2000 read and 300 written give 2400.
          reply.usage.input = num(*u, "input_tokens") + num(*u, "cache_read_input_tokens") +
                              num(*u, "cache_creation_input_tokens");
          reply.usage.output = num(*u, "output_tokens");
        }
      }
    } else if (type == "content_block_start") {
      const auto* b = obj(e, "content_block");
      const std::int64_t index = num(e, "index");
      if (b != nullptr) {
        Block& block = blocks_[index];
        block.type = std::string(str(*b, "type"));
        block.id = std::string(str(*b, "id"));
        block.name = std::string(str(*b, "name"));
        block.text = std::string(str(*b, block.type == "thinking" ? "thinking" : "text"));
        // A block may start with text already in it. It is reported at once, because the deltas
        // carry just what follows.
        if (block.type == "text" && !block.text.empty() && watch_text) watch_text(block.text);
      }
    } else if (type == "content_block_delta") {
      const auto* d = obj(e, "delta");
      // find() rather than [] here: a delta for an index that was never started is ignored instead
      // of making a block without a type.
      auto it = blocks_.find(num(e, "index"));
      if (d != nullptr && it != blocks_.end()) {
        const std::string_view dt = str(*d, "type");
        if (dt == "text_delta") {
          it->second.text += str(*d, "text");
          if (watch_text) watch_text(str(*d, "text"));
        } else if (dt == "input_json_delta") {
          // A fragment is rarely valid JSON by itself, so the pieces are joined here and parsed in
          // finish().
          it->second.json += str(*d, "partial_json");
        } else if (dt == "thinking_delta") {
          it->second.text += str(*d, "thinking");
        } else if (dt == "signature_delta") {
          it->second.signature += str(*d, "signature");
        }
      }
    } else if (type == "message_delta") {
      if (const auto* u = obj(e, "usage")) {
        // This count is the running total, so it replaces the one from message_start instead of
        // being added to it.
        if (u->contains("output_tokens")) reply.usage.output = num(*u, "output_tokens");
        if (u->contains("input_tokens")) reply.usage.input = num(*u, "input_tokens");
      }
    } else if (type == "message_stop") {
      finish();
      done_ = true;
    } else if (type == "error") {
      const auto* err = obj(e, "error");
      failure = "Anthropic error";
      if (err != nullptr) failure += ": " + words(*err);
      return false;
    }
    return true;
  }

  // Stays false when the connection ends before message_stop, which tells a cut answer from a
  // whole one.
  bool complete() const override { return done_; }

  std::string error_words(std::string_view body) const override {
    auto parsed = parse_event(body);
    if (!parsed) return {};
    const auto* err = obj(*parsed, "error");
    return err != nullptr ? words(*err) : std::string();
  }


 private:
  struct Block {
    std::string type, id, name, text, json, signature;
  };

  // With both fields the result reads "overloaded_error: Overloaded"; with one of them it is that
  // one, without the colon.
  static std::string words(const json::object& err) {
    std::string t(str(err, "type"));
    std::string m(str(err, "message"));
    if (t.empty()) return m;
    return m.empty() ? t : t + ": " + m;
  }

  void finish() {
    // The map runs in ascending index, so the parts keep the model's order. Block types other than
    // these three are not kept.
    for (auto& [index, b] : blocks_) {
      if (b.type == "text") {
        reply.content.push_back(json::object{{"type", "text"}, {"text", b.text}});
      } else if (b.type == "thinking") {
        reply.content.push_back(json::object{{"type", "thinking"}, {"text", b.text}, {"signature", b.signature}});
      } else if (b.type == "tool_use") {
        // A tool called without input may send no fragments, and an empty string isn't valid JSON.
        // The empty object also stays when the joined text doesn't parse.
        json::value args = json::object{};
        if (!b.json.empty()) {
          boost::system::error_code ec;
          json::value v = json::parse(b.json, ec);
          if (!ec) args = std::move(v);
        }
        reply.content.push_back(json::object{{"type", "toolCall"}, {"id", b.id}, {"name", b.name}, {"args", args}});
      }
    }
  }

  std::map<std::int64_t, Block> blocks_;
  bool done_ = false;
};

class Anthropic final : public Provider {
 public:
  Anthropic(quorvella_gen::http::Client client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  std::string_view label() const override { return "Anthropic"; }

  asio::awaitable<Outcome<ModelReply>> stream(const Ask& ask, const Watch& watch, Limits limits,
                                              quorvella_gen::http::Cancel cancel) override {
    json::object body{{"model", ask.model},
                      {"max_tokens", ask.max_tokens},
                      {"system", ask.system},
                      {"messages", anthropic_messages(ask.messages)},
                      {"stream", true}};
    if (ask.tools != nullptr && !ask.tools->empty()) {
      json::array tools;
      for (const auto& t : *ask.tools)
        tools.push_back(json::object{{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
      body["tools"] = std::move(tools);
    }
    Post post{base_ + "/v1/messages",
              {{"x-api-key", ask.key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
              json::serialize(body)};
    // The parser lives in this coroutine's frame while post_stream fills it, so the call is
    // awaited here: handing back the awaitable would destroy the parser first. ask and watch are
    // references, and the caller must keep them alive just as long.
    AnthropicParser parser;
    co_return co_await post_stream(client_, label(), std::move(post), parser, watch, limits, std::move(cancel));
  }

 private:
  quorvella_gen::http::Client client_;
  std::string base_;
};

}  // namespace

std::unique_ptr<Provider> anthropic(quorvella_gen::http::Client client, std::string base) {
  return std::make_unique<Anthropic>(std::move(client), std::move(base));
}

}  // namespace quorvella_agent
