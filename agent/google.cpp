// Google's streamGenerateContent: POST {base}/v1beta/models/{model}:streamGenerateContent?alt=sse
// with the key in "x-goog-api-key"; each "data:" chunk holds candidates' parts, the last one its
// finishReason.
#include <boost/json/serialize.hpp>

#include "agent/providers.hpp"
#include "agent/stream.hpp"

namespace quorvella_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Used for pictures from the user and from tools; PDFs are built in contents(), where the bytes
// come from document_base64.
json::object inline_data(const json::object& p) {
  return {{"inlineData", {{"mimeType", str(p, "mimeType")}, {"data", str(p, "data")}}}};
}

// Merges neighbours of one role, as the Anthropic add() does, but on "parts". Tool results are
// sent as "user", so they share a message with user text that follows them. Empty parts make no
// message.
void add(json::array& out, std::string_view role, json::array parts) {
  if (parts.empty()) return;
  if (!out.empty() && out.back().as_object().at("role").as_string() == role) {
    auto& into = out.back().as_object().at("parts").as_array();
    for (auto& p : parts) into.push_back(std::move(p));
    return;
  }
  out.push_back(json::object{{"role", role}, {"parts", std::move(parts)}});
}

// Translates the stored history; "assistant" becomes Google's "model". The system prompt goes
// separately, as systemInstruction, and a role not matched below adds nothing.
json::array contents(const json::array& messages) {
  json::array out;
  for (const auto& v : messages) {
    const auto& m = v.as_object();
    const auto role = str(m, "role");
    json::array parts;
    if (role == "user") {
      for (const auto& pv : m.at("content").as_array()) {
        const auto& p = pv.as_object();
        const auto type = str(p, "type");
        if (type == "image") {
          parts.push_back(inline_data(p));
        } else if (type == "document") {
          auto data = document_base64(p);
          if (data)
            parts.push_back(json::object{{"inlineData", {{"mimeType", "application/pdf"}, {"data", std::move(*data)}}}});
          else
            parts.push_back(json::object{{"text", missing_document(p)}});
        } else {
          parts.push_back(json::object{{"text", str(p, "text")}});
        }
      }
      add(out, "user", std::move(parts));
    } else if (role == "assistant") {
      for (const auto& pv : m.at("content").as_array()) {
        const auto& p = pv.as_object();
        // Empty text and thinking are left out. If nothing remains, add() drops the whole message.
        if (str(p, "type") == "text" && !str(p, "text").empty()) parts.push_back(json::object{{"text", p.at("text")}});
        if (str(p, "type") == "toolCall") {
          // "args" must be an object here, so stored arguments of another kind are replaced by an
          // empty one.
          json::object call{{"name", p.at("name")}, {"args", p.at("args").is_object() ? p.at("args") : json::object{}}};
          parts.push_back(json::object{{"functionCall", std::move(call)}});
        }
      }
      add(out, "model", std::move(parts));
    } else if (role == "tool") {
      // Held back so that the function responses stand together at the front of the message, with
      // the pictures after them.
      json::array pictures;
      for (const auto& rv : m.at("results").as_array()) {
        const auto& r = rv.as_object();
        std::string text;
        for (const auto& pv : r.at("content").as_array()) {
          const auto& p = pv.as_object();
          if (str(p, "type") == "text") text += str(p, "text");
          if (str(p, "type") == "image") pictures.push_back(inline_data(p));
        }
        json::object response;
        // The key tells the model how the call went: a failed call sends its text under "error",
        // another under "result".
        response[r.at("isError").as_bool() ? "error" : "result"] = text;
        // A response is tied to its call by the function's name; the stored id isn't sent.
        parts.push_back(json::object{{"functionResponse", {{"name", r.at("name")}, {"response", std::move(response)}}}});
      }
      for (auto& p : pictures) parts.push_back(std::move(p));
      add(out, "user", std::move(parts));
    } else if (role == "summary") {
      // The "model" answer keeps the next user message from being merged into the summary.
      add(out, "user", json::array{json::object{{"text", summary_text(m)}}});
      add(out, "model", json::array{json::object{{"text", "Understood."}}});
    }
  }
  return out;
}

// Text and thinking pile up across chunks, while function calls go straight to reply.content. The
// chunk with a finishReason then adds the piled-up parts.
class GoogleParser final : public Parser {
 public:
  bool event(std::string_view, std::string_view data) override {
    auto parsed = parse_event(data);
    if (!parsed) {
      failure = "Google sent a stream line that isn't JSON";
      return false;
    }
    const json::object& c = *parsed;
    if (const auto* err = obj(c, "error")) {
      failure = "Google error: " + words(*err);
      return false;
    }
    if (reply.id.empty()) reply.id = std::string(str(c, "responseId"));
    if (const auto* u = obj(c, "usageMetadata")) {
      reply.usage.input = num(*u, "promptTokenCount");
      // Thinking tokens are counted apart from the answer's, and both are output: 50 for the
      // answer and 200 for thinking give 250.
      reply.usage.output = num(*u, "candidatesTokenCount") + num(*u, "thoughtsTokenCount");
    }
    const auto* candidates = arr(c, "candidates");
    // A chunk may bring usage alone. That was read above, so it is not an error to stop here.
    if (candidates == nullptr || candidates->empty() || !(*candidates)[0].is_object()) return true;
    const auto& candidate = (*candidates)[0].as_object();
    if (const auto* content = obj(candidate, "content")) {
      if (const auto* parts = arr(*content, "parts")) {
        for (const auto& pv : *parts) {
          if (!pv.is_object()) continue;
          const auto& p = pv.as_object();
          if (const auto* call = obj(p, "functionCall")) {
            // A call arrives whole, so nothing has to be joined. Its id can be empty; run_turn in
            // the host then numbers it.
            reply.content.push_back(json::object{{"type", "toolCall"},
                                                 {"id", str(*call, "id")},
                                                 {"name", str(*call, "name")},
                                                 {"args", call->contains("args") ? call->at("args") : json::object{}}});
          } else if (p.contains("thought") && p.at("thought") == true) {
            // Thinking is kept from watch_text, so it isn't shown as part of the answer.
            thinking_ += str(p, "text");
          } else if (!str(p, "text").empty()) {
            text_ += str(p, "text");
            if (watch_text) watch_text(str(p, "text"));
          }
        }
      }
    }
    if (!str(candidate, "finishReason").empty()) {
      finished_ = true;
      if (!thinking_.empty()) reply.content.push_back(json::object{{"type", "thinking"}, {"text", thinking_}, {"signature", ""}});
      // Calls may already be in reply.content, so the text goes to the front: a stored call,
      // thinking and text end as text, call, thinking.
      if (!text_.empty()) reply.content.insert(reply.content.begin(), json::object{{"type", "text"}, {"text", text_}});
      // Emptied so that a further chunk with a finishReason can't add the same parts twice.
      thinking_.clear();
      text_.clear();
    }
    return true;
  }

  // There is no separate end mark in this stream: the finishReason is what tells a whole answer
  // from a cut one.
  bool complete() const override { return finished_; }

  std::string error_words(std::string_view body) const override {
    // Google answers an error as one object, or as an array holding it.
    auto parsed = parse_event(body);
    if (!parsed) {
      // Peels the array off when the body didn't parse as it was. From [{"error":{}}] and a line
      // break, the first loop takes the "[", the second the line break and the "]", and the object
      // is left. Both loops stop at a brace, so brackets inside it stay.
      std::string_view b = body;
      while (!b.empty() && (b.front() == '[' || b.front() == ' ' || b.front() == '\n')) b.remove_prefix(1);
      while (!b.empty() && (b.back() == ']' || b.back() == ' ' || b.back() == '\n')) b.remove_suffix(1);
      parsed = parse_event(b);
    }
    if (!parsed) return {};
    const auto* err = obj(*parsed, "error");
    return err != nullptr ? words(*err) : std::string();
  }


 private:
  // Gives "NOT_FOUND: no such model" when both fields are there, or the one that is.
  static std::string words(const json::object& err) {
    std::string status(str(err, "status"));
    std::string message(str(err, "message"));
    if (status.empty()) return message;
    return message.empty() ? status : status + ": " + message;
  }

  std::string text_;
  std::string thinking_;
  bool finished_ = false;
};

class Google final : public Provider {
 public:
  Google(quorvella_gen::http::Client client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}

  std::string_view label() const override { return "Google"; }

  asio::awaitable<Outcome<ModelReply>> stream(const Ask& ask, const Watch& watch, Limits limits,
                                              quorvella_gen::http::Cancel cancel) override {
    // The model names a path segment: nothing in it may reach into the path or the query.
    for (char c : ask.model) {
      // The ranges are spelled out for ASCII, so no locale widens them and bytes of UTF-8 letters
      // fail too. "gemini-1.5" passes; "a/b" and "a?b" are refused.
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                   c == '_';
      // Ends the call before a request is built, so the key isn't sent anywhere.
      if (!plain) co_return Failure{"Google model ids hold only letters, digits, dots, dashes and underscores"};
    }
    json::object body{{"systemInstruction", {{"parts", json::array{json::object{{"text", ask.system}}}}}},
                      {"contents", contents(ask.messages)},
                      {"generationConfig", {{"maxOutputTokens", ask.max_tokens}}}};
    if (ask.tools != nullptr && !ask.tools->empty()) {
      json::array declarations;
      for (const auto& t : *ask.tools) {
        declarations.push_back(
            json::object{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
      }
      // Google wants one tool object that holds the whole list of declarations, not one object per
      // function.
      body["tools"] = json::array{json::object{{"functionDeclarations", std::move(declarations)}}};
    }
    Post post{base_ + "/v1beta/models/" + ask.model + ":streamGenerateContent?alt=sse",
              {{"x-goog-api-key", ask.key}, {"content-type", "application/json"}},
              json::serialize(body)};
    // Lives in the coroutine frame, which the co_await below keeps until the stream is over.
    GoogleParser parser;
    co_return co_await post_stream(client_, label(), std::move(post), parser, watch, limits, std::move(cancel));
  }

 private:
  quorvella_gen::http::Client client_;
  std::string base_;
};

}  // namespace

std::unique_ptr<Provider> google(quorvella_gen::http::Client client, std::string base) {
  return std::make_unique<Google>(std::move(client), std::move(base));
}

}  // namespace quorvella_agent
