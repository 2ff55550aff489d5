// The chat-completions form OpenAI and OpenRouter share: POST {base}/v1/chat/completions with a
// Bearer key; the answer streams as "data:" chunks up to "data: [DONE]".
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/providers.hpp"
#include "agent/stream.hpp"

namespace quorvella_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Puts the picture into a data URL: mimeType "image/png" with data "AAAA" gives
// "data:image/png;base64,AAAA". Both user pictures and the pictures of tool results go through
// here.
json::value image_url(const json::object& p) {
  return json::object{{"type", "image_url"},
                      {"image_url", {{"url", "data:" + std::string(str(p, "mimeType")) + ";base64," +
                                                 std::string(str(p, "data"))}}}};
}

json::array user_parts(const json::array& parts) {
  json::array out;
  for (const auto& pv : parts) {
    const auto& p = pv.as_object();
    const auto type = str(p, "type");
    if (type == "image") {
      out.push_back(image_url(p));
    } else if (type == "document") {
      auto data = document_base64(p);
      if (!data) {
        // The message is still sent when the PDF can't be had; the model reads the replacement
        // words in its place.
        out.push_back(json::object{{"type", "text"}, {"text", missing_document(p)}});
      } else {
        out.push_back(json::object{
            {"type", "file"},
            {"file", {{"filename", str(p, "filename")}, {"file_data", "data:application/pdf;base64," + *data}}}});
      }
    } else {
      out.push_back(json::object{{"type", "text"}, {"text", str(p, "text")}});
    }
  }
  return out;
}

json::array chat_messages(const std::string& system, const json::array& messages) {
  json::array out;
  // This form has no separate system field, so the prompt leads the list as a message.
  out.push_back(json::object{{"role", "system"}, {"content", system}});
  for (const auto& v : messages) {
    const auto& m = v.as_object();
    const auto role = str(m, "role");
    if (role == "user") {
      out.push_back(json::object{{"role", "user"}, {"content", user_parts(m.at("content").as_array())}});
    } else if (role == "assistant") {
      // Text parts are joined without a separator and calls are gathered beside them. Thinking
      // parts match neither test, so they aren't sent back.
      std::string text;
      json::array calls;
      for (const auto& pv : m.at("content").as_array()) {
        const auto& p = pv.as_object();
        if (str(p, "type") == "text") text += str(p, "text");
        if (str(p, "type") == "toolCall") {
          // "arguments" is a string that holds JSON, not an object, hence the serialize: args with
          // id 7 travel as the text {"id":7}.
          calls.push_back(json::object{{"id", p.at("id")},
                                       {"type", "function"},
                                       {"function", {{"name", p.at("name")}, {"arguments", json::serialize(p.at("args"))}}}});
        }
      }
      // An answer made of calls alone has null content, and "tool_calls" is left out when there
      // are none.
      json::object a{{"role", "assistant"}, {"content", text.empty() ? json::value(nullptr) : json::value(text)}};
      if (!calls.empty()) a["tool_calls"] = std::move(calls);
      out.push_back(std::move(a));
    } else if (role == "tool") {
      // A tool message holds text only: its pictures follow in a user message.
      json::array pictures;
      // Writes one tool message per result, as each answers a single tool_call_id. The pictures
      // wait until the loop is over: the tool messages must directly follow the assistant's calls,
      // and a user message between two of them would break that run.
      for (const auto& rv : m.at("results").as_array()) {
        const auto& r = rv.as_object();
        std::string text;
        for (const auto& pv : r.at("content").as_array()) {
          const auto& p = pv.as_object();
          if (str(p, "type") == "text") text += str(p, "text");
          if (str(p, "type") == "image") {
            // The caption goes in with the first picture, so an empty array after the loop means
            // that no tool returned one.
            if (pictures.empty())
              pictures.push_back(json::object{{"type", "text"}, {"text", "The pictures the tools returned:"}});
            pictures.push_back(image_url(p));
          }
        }
        // isError has no place in this form; the model learns of a failure from the text.
        out.push_back(json::object{{"role", "tool"}, {"tool_call_id", r.at("id")}, {"content", text}});
      }
      if (!pictures.empty()) out.push_back(json::object{{"role", "user"}, {"content", std::move(pictures)}});
    } else if (role == "summary") {
      out.push_back(json::object{{"role", "user"}, {"content", summary_text(m)}});
      out.push_back(json::object{{"role", "assistant"}, {"content", "Understood."}});
    }
  }
  return out;
}

class ChatParser final : public Parser {
 public:
  explicit ChatParser(std::string label) : label_(std::move(label)) {}

  bool event(std::string_view, std::string_view data) override {
    // Has to come before parse_event: the end mark isn't JSON and would be taken for a broken
    // line.
    if (data == "[DONE]") {
      finish();
      done_ = true;
      return true;
    }
    auto parsed = parse_event(data);
    if (!parsed) {
      failure = label_ + " sent a stream line that isn't JSON";
      return false;
    }
    const json::object& c = *parsed;
    // A provider can fail after the stream has begun with a good status, so an error can also
    // arrive as a chunk.
    if (const auto* err = obj(c, "error")) {
      failure = label_ + " error: " + words(*err, true);
      return false;
    }
    if (reply.id.empty()) reply.id = std::string(str(c, "id"));
    // Read before the choices are looked at. With include_usage the counts come in a last chunk
    // whose choices array is empty, and the return below would skip them.
    if (const auto* u = obj(c, "usage")) {
      reply.usage.input = num(*u, "prompt_tokens");
      reply.usage.output = num(*u, "completion_tokens");
    }
    const auto* choices = arr(c, "choices");
    if (choices == nullptr || choices->empty() || !(*choices)[0].is_object()) return true;
    const auto& choice = (*choices)[0].as_object();
    if (const auto* d = obj(choice, "delta")) {
      const auto piece = str(*d, "content");
      if (!piece.empty()) {
        text_ += piece;
        if (watch_text) watch_text(piece);
      }
      thinking_ += str(*d, "reasoning");
      if (const auto* calls = arr(*d, "tool_calls")) {
        for (const auto& cv : *calls) {
          if (!cv.is_object()) continue;
          const auto& call = cv.as_object();
          // Several calls can stream side by side; the index tells their fragments apart, and []
          // makes the entry when the first one arrives.
          Call& into = calls_[num(call, "index")];
          // The id and the name come with a call's first fragment, so a later one without them
          // must not wipe them. The arguments are appended instead: {"a": and then 1} give
          // {"a":1}.
          if (!str(call, "id").empty()) into.id = std::string(str(call, "id"));
          if (const auto* f = obj(call, "function")) {
            if (!str(*f, "name").empty()) into.name = std::string(str(*f, "name"));
            into.arguments += str(*f, "arguments");
          }
        }
      }
    }
    return true;
  }

  // True after "[DONE]" alone; a finish_reason in a chunk isn't looked at.
  bool complete() const override { return done_; }

  std::string error_words(std::string_view body) const override {
    auto parsed = parse_event(body);
    if (!parsed) return {};
    const auto* err = obj(*parsed, "error");
    return err != nullptr ? words(*err, false) : std::string();
  }


 private:
  struct Call {
    std::string id, name, arguments;
  };

  // OpenAI names the error by "code" (or "type"); OpenRouter's "code" is a status number, kept
  // only inside a stream, where no status line says it.
  static std::string words(const json::object& err, bool numbered) {
    std::string kind(str(err, "code"));
    // Take a numeric code 429, no type and the message "Slow down": inside a stream this gives
    // "429: Slow down", from an error body just "Slow down". With a type present, the body's words
    // begin with that type instead.
    if (kind.empty() && numbered && num(err, "code") != 0) kind = std::to_string(num(err, "code"));
    if (kind.empty()) kind = std::string(str(err, "type"));
    std::string message(str(err, "message"));
    if (kind.empty()) return message;
    return message.empty() ? kind : kind + ": " + message;
  }

  void finish() {
    // The parts are stored as thinking, text, then calls by index, whatever order the chunks mixed
    // them in. The empty signature marks thinking that Anthropic can't be sent.
    if (!thinking_.empty()) reply.content.push_back(json::object{{"type", "thinking"}, {"text", thinking_}, {"signature", ""}});
    if (!text_.empty()) reply.content.push_back(json::object{{"type", "text"}, {"text", text_}});
    for (auto& [index, c] : calls_) {
      // Stays an empty object when the call had no arguments or when their joined text doesn't
      // parse.
      json::value args = json::object{};
      if (!c.arguments.empty()) {
        boost::system::error_code ec;
        json::value v = json::parse(c.arguments, ec);
        if (!ec) args = std::move(v);
      }
      reply.content.push_back(json::object{{"type", "toolCall"}, {"id", c.id}, {"name", c.name}, {"args", args}});
    }
  }

  std::string label_;
  std::string text_;
  std::string thinking_;
  std::map<std::int64_t, Call> calls_;
  bool done_ = false;
};

class ChatCompletions final : public Provider {
 public:
  ChatCompletions(quorvella_gen::http::Client client, std::string base, std::string label)
      : client_(std::move(client)), base_(std::move(base)), label_(std::move(label)) {}

  // The view points into label_, so it is valid for as long as this provider lives.
  std::string_view label() const override { return label_; }

  asio::awaitable<Outcome<ModelReply>> stream(const Ask& ask, const Watch& watch, Limits limits,
                                              quorvella_gen::http::Cancel cancel) override {
    // Without include_usage the stream would carry no token counts, and reply.usage would keep its
    // initial values.
    json::object body{{"model", ask.model},
                      {"messages", chat_messages(ask.system, ask.messages)},
                      {"max_tokens", ask.max_tokens},
                      {"stream", true},
                      {"stream_options", {{"include_usage", true}}}};
    // No tools and an empty list are treated alike: the field is left out of the request.
    if (ask.tools != nullptr && !ask.tools->empty()) {
      json::array tools;
      for (const auto& t : *ask.tools) {
        tools.push_back(json::object{
            {"type", "function"},
            {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
      }
      body["tools"] = std::move(tools);
    }
    Post post{base_ + "/v1/chat/completions",
              {{"authorization", "Bearer " + ask.key}, {"content-type", "application/json"}},
              json::serialize(body)};
    // Both the parser and this provider must last until post_stream is done: the first is kept by
    // awaiting here, the second by the caller.
    ChatParser parser(label_);
    co_return co_await post_stream(client_, label(), std::move(post), parser, watch, limits, std::move(cancel));
  }

 private:
  quorvella_gen::http::Client client_;
  std::string base_;
  std::string label_;
};

}  // namespace

std::unique_ptr<Provider> chat_completions(quorvella_gen::http::Client client, std::string base, std::string label) {
  return std::make_unique<ChatCompletions>(std::move(client), std::move(base), std::move(label));
}

}  // namespace quorvella_agent
