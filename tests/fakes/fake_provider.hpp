#pragma once
// The model providers on 127.0.0.1 (a port of its own per test), reached through the agent
// host's QUORVELLA_AGENT_BASE_<PROVIDER> bases. It records every request and answers each from a
// script, in order (an answer with `when` only a request whose body holds that text), as the
// APIs do:
// - Anthropic: POST /v1/messages, key in "x-api-key";
// - chat completions: POST /v1/chat/completions (OpenAI) and /api/v1/chat/completions
//   (OpenRouter), key as "Authorization: Bearer";
// - Google: POST /v1beta/models/{model}:streamGenerateContent?alt=sse, key in "x-goog-api-key".
// A wrong key is refused as that API refuses it; a request with nothing scripted gets a 500.
// The builders below make the APIs' streams and errors; pieces can be slow, held, or cut.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvella_test {

using ProviderHeaders = std::vector<std::pair<std::string, std::string>>;

// Bytes of an answer's body, after a pause (during which a closed connection is noticed).
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

struct ProviderAnswer {
  int status = 200;
  ProviderHeaders headers;
  std::string content_type = "text/event-stream";
  std::vector<Piece> pieces;
  std::chrono::milliseconds hold{0};  // before anything, the head included
  bool cut = false;                   // the connection closes before the body's end
  std::string when;                   // set: only for a request whose body holds this

  // Every piece after the first waits `pause` (slow chunks).
  ProviderAnswer& slow(std::chrono::milliseconds pause);
  // Nothing more for `pause` after the head, then the rest.
  ProviderAnswer& held(std::chrono::milliseconds pause);
  ProviderAnswer& only_when(std::string text);
};

struct ProviderRequest {
  std::string api;  // "anthropic", "openai", "openrouter", "google"
  std::string path;
  std::string query;
  ProviderHeaders headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class FakeProvider {
 public:
  explicit FakeProvider(std::string key = "provider-test-key");
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string base() const;  // "http://127.0.0.1:{port}"
  std::uint16_t port() const;

  // Appends answers to the script.
  void script(std::vector<ProviderAnswer> answers);
  std::vector<ProviderRequest> requests() const;
  // Waits until `n` requests have come.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until the answer to request `index` (from 0) found its connection closed by the peer.
  bool wait_closed(std::size_t index, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace anthropic {
// One named event.
std::string event(const std::string& name, const std::string& data);
// message_start to message_stop: the text in these pieces, with a ping between them.
ProviderAnswer text(const std::vector<std::string>& pieces, const std::string& id = "msg_fake_1");
// A text, then a tool_use whose input arrives as input_json_delta in `parts` pieces.
ProviderAnswer tool_use(const std::string& call_id, const std::string& name, const std::string& input_json,
                        std::size_t parts = 3, const std::string& text = "");
// Thinking, then the text.
ProviderAnswer thinking(const std::string& thought, const std::string& text);
ProviderAnswer error(int status, const std::string& type, const std::string& message);
// The text begins, then an error event.
ProviderAnswer error_mid_stream(const std::string& type, const std::string& message);
}  // namespace anthropic

namespace chat {
std::string chunk(const std::string& json);
// Content chunks, a finish chunk, a usage chunk and [DONE]. `openrouter` adds its processing
// comments.
ProviderAnswer text(const std::vector<std::string>& pieces, bool openrouter = false);
ProviderAnswer tool_call(const std::string& call_id, const std::string& name, const std::string& arguments,
                         std::size_t parts = 3);
ProviderAnswer error(int status, const std::string& code, const std::string& message, const std::string& type = "");
// OpenRouter's error inside a stream that has begun.
ProviderAnswer error_mid_stream(int code, const std::string& message);
}  // namespace chat

namespace google {
std::string chunk(const std::string& json);
ProviderAnswer text(const std::vector<std::string>& pieces);
ProviderAnswer function_call(const std::string& name, const std::string& args_json);
ProviderAnswer error(int status, const std::string& status_word, const std::string& message);
}  // namespace google

// Any API: comments only ("keep-alive"), `count` of them `every` apart, then `then`'s pieces.
ProviderAnswer keep_alives(std::size_t count, std::chrono::milliseconds every, ProviderAnswer then);
// A stream whose pieces are `answer`'s, with a line that isn't JSON after the first.
ProviderAnswer not_json(ProviderAnswer answer);
// The first half of `answer`'s pieces, then the connection closes.
ProviderAnswer cut(ProviderAnswer answer);

}  // namespace quorvella_test
