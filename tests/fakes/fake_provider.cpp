/*
 * Runs an HTTP server on loopback that speaks the streaming formats of Anthropic, OpenAI,
 * OpenRouter and Google. Builder functions turn texts, tool calls and errors into a
 * ProviderAnswer, a list of byte pieces with a pause before each; script() queues such answers,
 * and handle() records a request, checks its path and key, takes the first answer that fits and
 * streams it piece by piece. Server threads and the test share the script, the requests and the
 * closed flags under one mutex, and a condition variable tells waiting tests of changes.
 */
#include "tests/fakes/fake_provider.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace quorvella_test {

using namespace std::chrono_literals;

namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 text as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A JSON string's quoted form.
std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// Cuts by bytes into pieces of the rounded-up size, so there may be fewer than asked for: 10 bytes
// in 4 parts give 3, 3, 3, 1, but 5 bytes in 4 parts give 2, 2, 1. Zero parts count as one, and an
// empty string gives one empty piece, so callers have at least one to send.
std::vector<std::string> split_even(const std::string& s, std::size_t parts) {
  std::vector<std::string> out;
  parts = std::max<std::size_t>(1, std::min(parts, std::max<std::size_t>(1, s.size())));
  std::size_t size = (s.size() + parts - 1) / parts;
  for (std::size_t at = 0; at < s.size(); at += size) out.push_back(s.substr(at, size));
  if (out.empty()) out.emplace_back();
  return out;
}

ProviderAnswer error_answer(int status, std::string body) {
  ProviderAnswer a;
  a.status = status;
  a.content_type = "application/json";
  a.pieces.push_back({std::move(body), 0ms});
  return a;
}

}  // namespace

ProviderAnswer& ProviderAnswer::slow(std::chrono::milliseconds pause) {
  // Starts at the second piece, so the first keeps the pause it had. Only pieces already present
  // are changed; after held() the second one is the original first piece.
  for (std::size_t i = 1; i < pieces.size(); ++i) pieces[i].pause = pause;
  return *this;
}

ProviderAnswer& ProviderAnswer::held(std::chrono::milliseconds pause) {
  // The empty piece sends nothing but its pause, which falls after the status and headers have
  // gone out. The `hold` of an answer, in contrast, delays the headers too.
  pieces.insert(pieces.begin(), Piece{"", pause});
  return *this;
}

ProviderAnswer& ProviderAnswer::only_when(std::string text) {
  when = std::move(text);
  return *this;
}

std::optional<std::string> ProviderRequest::header(const std::string& name) const {
  // Only the name asked for is lowered here, because handle() stores the names lower-cased. A
  // repeated header gives its first value.
  const std::string key = lower_ascii(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// `mutex` guards script, requests, closed and stopping. closed[i] belongs to requests[i], so the
// two grow together under one lock. `changed` is notified when a request arrives, when a stream
// breaks off and when the fake stops.
struct FakeProvider::Impl {
  std::string key;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ProviderAnswer> script;
  std::vector<ProviderRequest> requests;
  std::vector<bool> closed;
  bool stopping = false;

  // Sleeps `d`; false when the connection closed meanwhile or the fake is stopping.
  bool wait_open(std::chrono::milliseconds d, httplib::DataSink& sink) {
    // Sleeps in steps of at most 5 ms, so a client that leaves or a stopping fake is noticed in
    // the middle of a long pause: 12 ms become 5, 5 and about 2. A pause of zero still checks both
    // once.
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (!sink.is_writable()) return false;
      {
        std::unique_lock lock(mutex);
        if (stopping) return false;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 5ms));
    }
  }

  // The path alone decides which provider is meant, and with it the key header and the shape of a
  // refusal. An empty result makes handle() answer 404.
  static std::string api_of(const std::string& path) {
    if (path == "/v1/messages") return "anthropic";
    if (path == "/v1/chat/completions") return "openai";
    if (path == "/api/v1/chat/completions") return "openrouter";
    if (path.starts_with("/v1beta/models/") && path.ends_with(":streamGenerateContent")) return "google";
    return "";
  }

  // A missing header is an empty optional, which never equals the key, so it is refused like a
  // wrong one. The last line serves both OpenAI and OpenRouter.
  bool keyed(const ProviderRequest& r) const {
    if (r.api == "anthropic") return r.header("x-api-key") == key;
    if (r.api == "google") return r.header("x-goog-api-key") == key;
    return r.header("authorization") == "Bearer " + key;
  }

  // Each refusal has its provider's own form; Google's comes with status 400, not 401, so a client
  // can't go by the status alone.
  static ProviderAnswer refused_key(const std::string& api) {
    if (api == "anthropic") return anthropic::error(401, "authentication_error", "invalid x-api-key");
    if (api == "google")
      return google::error(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.");
    return chat::error(401, "invalid_api_key", "Incorrect API key provided.", "invalid_request_error");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ProviderRequest r{api_of(req.path), req.path, {}, {}, req.body};
    // Taken from the raw target, so the query keeps its percent-encoding and order.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower_ascii(k), v);
    std::size_t index = 0;
    ProviderAnswer a;
    {
      // Recording the request and taking its answer happen under one lock, so two requests at once
      // get different indexes and never the same answer. Requests with an unknown path or a wrong
      // key are recorded too, but use up nothing from the script.
      std::lock_guard lock(mutex);
      index = requests.size();
      requests.push_back(r);
      closed.push_back(false);
      if (r.api.empty()) {
        a = error_answer(404, R"({"error":{"message":"Not Found"}})");
      } else if (!keyed(r)) {
        a = refused_key(r.api);
      } else {
        // The first fitting answer in script order wins, and one without a condition fits any
        // request. An unconditional answer queued ahead of a conditional one is therefore taken
        // first, even by a request that has the text.
        auto it = std::find_if(script.begin(), script.end(), [&](const ProviderAnswer& s) {
          return s.when.empty() || r.body.find(s.when) != std::string::npos;
        });
        if (it == script.end()) {
          a = error_answer(500, R"({"error":{"message":"nothing scripted for this request"}})");
        } else {
          a = std::move(*it);
          // Each answer serves one request. When none is left that fits, the request gets the 500
          // above instead of a repeat.
          script.erase(it);
        }
      }
    }
    // Sent before the hold, so wait_requests() can return while the answer is still being held
    // back.
    changed.notify_all();
    if (a.hold.count() > 0) {
      std::unique_lock lock(mutex);
      // Other notifications wake this wait too, but only `stopping` ends it early. A client that
      // goes away during the hold is not noticed until the pieces start.
      changed.wait_for(lock, a.hold, [&] { return stopping; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    // The content provider runs after handle() has returned, so the answer must live on with the
    // lambda.
    auto answer = std::make_shared<ProviderAnswer>(std::move(a));
    // Called again and again by the server, each call sending one piece; `at` remembers the next
    // one for this response.
    res.set_chunked_content_provider(
        answer->content_type, [this, answer, index, at = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (at == answer->pieces.size()) {
            // Returning false without done() leaves out the chunk that ends the body, so the
            // client sees the stream break off. This path doesn't set the closed flag, which
            // stands for streams ended while pieces were still to be sent.
            if (answer->cut) return false;
            sink.done();
            return true;
          }
          const Piece& p = answer->pieces[at++];
          // The pause comes before the bytes. An empty piece is not written, since in chunked
          // encoding a chunk of length zero means the end of the body.
          bool open = wait_open(p.pause, sink) && (p.bytes.empty() || sink.write(p.bytes.data(), p.bytes.size()));
          if (!open) {
            {
              std::lock_guard lock(mutex);
              closed[index] = true;
            }
            changed.notify_all();
          }
          return open;
        });
  }
};

FakeProvider::FakeProvider(std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(key);
  auto& s = impl_->server;
  // An answer occupies one worker for its whole hold and all its pauses, so at most 16 run at the
  // same time.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle kept-alive connection also occupies a worker, so it is let go after a second.
  s.set_keep_alive_timeout(1);
  // Small pieces go out at once, not gathered into larger packets, so the scripted pauses show at
  // the client.
  s.set_tcp_nodelay(true);
  // Takes every POST, so unknown paths are recorded as well. Other methods don't reach handle()
  // and leave no record.
  s.Post(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
  // Bound here and not in the thread, so the port is known, and a failure thrown, before the
  // thread exists.
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the fake provider could not bind a port");
  impl_->port = static_cast<std::uint16_t>(port);
  // The loop below holds the constructor back until the server runs, so that even an early stop()
  // in the destructor meets a running server.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(1ms);
}

// The flag has to be set before the server is stopped and joined: it ends holds and pauses in
// progress, which join() would otherwise wait out in full.
FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeProvider::base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::uint16_t FakeProvider::port() const { return impl_->port; }

void FakeProvider::script(std::vector<ProviderAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // Adds to whatever is still queued and replaces nothing.
  for (auto& a : answers) impl_->script.push_back(std::move(a));
}

std::vector<ProviderRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeProvider::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Counts refused requests too. Gives false when the limit passes with fewer than `n`.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

// `index` is the place in requests(); one that hasn't arrived yet counts as still open. A closed
// connection is only found out while a piece is being paused for or written, so the answer needs
// pieces left to send.
bool FakeProvider::wait_closed(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit,
                                 [&] { return index < impl_->closed.size() && impl_->closed[index]; });
}

namespace anthropic {

std::string event(const std::string& name, const std::string& data) {
  // The blank line ends the event. `data` must be a single line, as a line break in it would start
  // a new field.
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

namespace {

std::string start(const std::string& id) {
  return event("message_start",
               fmt::format(R"({{"type":"message_start","message":{{"id":{},"type":"message","role":"assistant",)"
                           R"("content":[],"model":"claude-fable-5-1","stop_reason":null,)"
                           R"("usage":{{"input_tokens":1200,"output_tokens":1}}}}}})",
                           json_quoted(id)));
}

// Both closing events form one piece, so no pause can fall between them. `reason` goes in
// unescaped and must be a plain word.
std::string stop(const std::string& reason, int output) {
  return event("message_delta",
               fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},)"
                           R"("usage":{{"output_tokens":{}}}}})",
                           reason, output)) +
         event("message_stop", R"({"type":"message_stop"})");
}

// `index` is the place of the block in the message, and all events of the block carry it.
void text_block(ProviderAnswer& a, int index, const std::vector<std::string>& pieces) {
  a.pieces.push_back({event("content_block_start",
                            fmt::format(R"({{"type":"content_block_start","index":{},)"
                                        R"("content_block":{{"type":"text","text":""}}}})",
                                        index)),
                      0ms});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    a.pieces.push_back({event("content_block_delta",
                              fmt::format(R"({{"type":"content_block_delta","index":{},)"
                                          R"("delta":{{"type":"text_delta","text":{}}}}})",
                                          index, json_quoted(pieces[i]))),
                        0ms});
    // Puts a ping inside the open block, so the reader has to skip an event that is no part of the
    // text.
    if (i == 0) a.pieces.push_back({event("ping", R"({"type": "ping"})"), 0ms});
  }
  a.pieces.push_back(
      {event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index)), 0ms});
}

}  // namespace

// Two texts make seven pieces: message start, block start, delta, ping, delta, block stop, and the
// end. slow() then pauses six times.
ProviderAnswer text(const std::vector<std::string>& pieces, const std::string& id) {
  ProviderAnswer a;
  a.pieces.push_back({start(id), 0ms});
  text_block(a, 0, pieces);
  a.pieces.push_back({stop("end_turn", 42), 0ms});
  return a;
}

ProviderAnswer tool_use(const std::string& call_id, const std::string& name, const std::string& input_json,
                        std::size_t parts, const std::string& text) {
  ProviderAnswer a;
  a.pieces.push_back({start("msg_fake_tool"), 0ms});
  int index = 0;
  // With a text before it the tool call is block 1, without one it is block 0.
  if (!text.empty()) text_block(a, index++, {text});
  a.pieces.push_back({event("content_block_start",
                            fmt::format(R"({{"type":"content_block_start","index":{},"content_block":)"
                                        R"({{"type":"tool_use","id":{},"name":{},"input":{{}}}}}})",
                                        index, json_quoted(call_id), json_quoted(name))),
                      0ms});
  // The fragments are JSON only when joined: {"a":1} in two parts is sent as {"a" and then :1}.
  // Empty input still gives one empty delta.
  for (const auto& piece : split_even(input_json, parts)) {
    a.pieces.push_back({event("content_block_delta",
                              fmt::format(R"({{"type":"content_block_delta","index":{},)"
                                          R"("delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                                          index, json_quoted(piece))),
                        0ms});
  }
  a.pieces.push_back(
      {event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index)), 0ms});
  a.pieces.push_back({stop("tool_use", 17), 0ms});
  return a;
}

ProviderAnswer thinking(const std::string& thought, const std::string& text) {
  ProviderAnswer a;
  a.pieces.push_back({start("msg_fake_think"), 0ms});
  a.pieces.push_back({event("content_block_start", R"({"type":"content_block_start","index":0,)"
                                                   R"("content_block":{"type":"thinking","thinking":""}})"),
                      0ms});
  a.pieces.push_back({event("content_block_delta",
                            fmt::format(R"({{"type":"content_block_delta","index":0,)"
                                        R"("delta":{{"type":"thinking_delta","thinking":{}}}}})",
                                        json_quoted(thought))),
                      0ms});
  // The signature comes in a delta of its own, after the thought and before the block closes.
  a.pieces.push_back({event("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                                   R"("delta":{"type":"signature_delta","signature":"c2lnbmVk"}})"),
                      0ms});
  a.pieces.push_back({event("content_block_stop", R"({"type":"content_block_stop","index":0})"), 0ms});
  // The thinking took index 0, so the answer's text is block 1.
  text_block(a, 1, {text});
  a.pieces.push_back({stop("end_turn", 30), 0ms});
  return a;
}

ProviderAnswer error(int status, const std::string& type, const std::string& message) {
  ProviderAnswer a = error_answer(
      status, fmt::format(R"({{"type":"error","error":{{"type":"{}","message":{}}}}})", type, json_quoted(message)));
  // Only the rate-limit status carries this header, with its wait in seconds.
  if (status == 429) a.headers.emplace_back("retry-after", "30");
  return a;
}

// The text block is opened and closed as usual, then the error event ends the stream with no
// message_stop. A client has part of the text by then.
ProviderAnswer error_mid_stream(const std::string& type, const std::string& message) {
  ProviderAnswer a;
  a.pieces.push_back({start("msg_fake_err"), 0ms});
  text_block(a, 0, {"Partly "});
  a.pieces.push_back(
      {event("error", fmt::format(R"({{"type":"error","error":{{"type":"{}","message":{}}}}})", type, json_quoted(message))),
       0ms});
  return a;
}

}  // namespace anthropic

namespace chat {

std::string chunk(const std::string& json) { return "data: " + json + "\n\n"; }

namespace {

// `finish` is put in as raw JSON: the bare null while the stream goes on, an already quoted reason
// at its end.
std::string delta(const std::string& delta_json, const std::string& finish = "null") {
  return chunk(fmt::format(R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,)"
                           R"("model":"gpt-4.1","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})",
                           delta_json, finish));
}

void end(ProviderAnswer& a, const std::string& reason) {
  a.pieces.push_back({delta("{}", json_quoted(reason)), 0ms});
  // The usage chunk has an empty `choices`, so a reader that takes the first choice unasked fails
  // here. The [DONE] after it is not JSON.
  a.pieces.push_back({chunk(R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[],)"
                            R"("usage":{"prompt_tokens":900,"completion_tokens":25,"total_tokens":925}})"),
                      0ms});
  a.pieces.push_back({"data: [DONE]\n\n", 0ms});
}

}  // namespace

ProviderAnswer text(const std::vector<std::string>& pieces, bool openrouter) {
  ProviderAnswer a;
  // A line that begins with a colon is a comment in an event stream and carries no data. Another
  // follows the first text, so both places are covered.
  if (openrouter) a.pieces.push_back({": OPENROUTER PROCESSING\n\n", 0ms});
  a.pieces.push_back({delta(R"({"role":"assistant","content":""})"), 0ms});
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    a.pieces.push_back({delta(fmt::format(R"({{"content":{}}})", json_quoted(pieces[i]))), 0ms});
    if (openrouter && i == 0) a.pieces.push_back({": OPENROUTER PROCESSING\n\n", 0ms});
  }
  end(a, "stop");
  return a;
}

ProviderAnswer tool_call(const std::string& call_id, const std::string& name, const std::string& arguments,
                         std::size_t parts) {
  ProviderAnswer a;
  a.pieces.push_back({delta(R"({"role":"assistant","content":null})"), 0ms});
  auto split_args = split_even(arguments, parts);
  for (std::size_t i = 0; i < split_args.size(); ++i) {
    // Only the first fragment names the call and the function; later ones bring nothing but
    // `index` and more arguments, so the reader must join them by index.
    std::string head = i == 0 ? fmt::format(R"("id":{},"type":"function",)", json_quoted(call_id)) : "";
    std::string fn = i == 0 ? fmt::format(R"("name":{},"arguments":{})", json_quoted(name), json_quoted(split_args[i]))
                            : fmt::format(R"("arguments":{})", json_quoted(split_args[i]));
    a.pieces.push_back(
        {delta(fmt::format(R"({{"tool_calls":[{{"index":0,{}"function":{{{}}}}}]}})", head, fn)), 0ms});
  }
  end(a, "tool_calls");
  return a;
}

// An empty `code` gives the status as a number, an empty `type` leaves that field out: 402 with
// both empty has "code":402, while "invalid_api_key" is sent as a string.
ProviderAnswer error(int status, const std::string& code, const std::string& message, const std::string& type) {
  // OpenRouter names its errors by the status; OpenAI by a code, with a type.
  std::string code_json = code.empty() ? std::to_string(status) : json_quoted(code);
  std::string type_json = type.empty() ? "" : fmt::format(R"(,"type":{})", json_quoted(type));
  return error_answer(status,
                    fmt::format(R"({{"error":{{"message":{}{},"param":null,"code":{}}}}})", json_quoted(message), type_json,
                                code_json));
}

// The error sits beside `choices` in an ordinary data chunk, with "error" as the finish reason,
// and no [DONE] follows.
ProviderAnswer error_mid_stream(int code, const std::string& message) {
  ProviderAnswer a;
  a.pieces.push_back({": OPENROUTER PROCESSING\n\n", 0ms});
  a.pieces.push_back({delta(R"({"role":"assistant","content":"Partly "})"), 0ms});
  a.pieces.push_back({chunk(fmt::format(R"({{"id":"gen-fake","object":"chat.completion.chunk",)"
                                        R"("error":{{"code":{},"message":{}}},)"
                                        R"("choices":[{{"index":0,"delta":{{"content":""}},"finish_reason":"error"}}]}})",
                                        code, json_quoted(message))),
                      0ms});
  return a;
}

}  // namespace chat

namespace google {

// Ends its lines with CRLF where the other two formats use LF, so the reader must find the blank
// line in both forms.
std::string chunk(const std::string& json) { return "data: " + json + "\r\n\r\n"; }

ProviderAnswer text(const std::vector<std::string>& pieces) {
  ProviderAnswer a;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // There is no closing event: the last text itself carries the finish reason and the full token
    // counts, 800 + 20 = 820. Without any texts the answer has no pieces at all.
    const bool last = i + 1 == pieces.size();
    std::string finish = last ? R"(,"finishReason":"STOP")" : "";
    std::string usage = last ? R"(,"usageMetadata":{"promptTokenCount":800,"candidatesTokenCount":20,"totalTokenCount":820})"
                             : R"(,"usageMetadata":{"promptTokenCount":800,"totalTokenCount":800})";
    a.pieces.push_back({chunk(fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"text":{}}}],"role":"model"}})"
                                          R"({},"index":0}}]{},"modelVersion":"gemini-2.5-pro","responseId":"resp-fake"}})",
                                          json_quoted(pieces[i]), finish, usage)),
                        0ms});
  }
  return a;
}

// The call comes whole in one chunk, with the arguments as an object and not as a string, so
// `args_json` must be valid JSON. The finish reason is STOP, as for plain text.
ProviderAnswer function_call(const std::string& name, const std::string& args_json) {
  ProviderAnswer a;
  a.pieces.push_back({chunk(fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"functionCall":{{"name":{},"args":{}}}}}],)"
                                        R"("role":"model"}},"finishReason":"STOP","index":0}}],)"
                                        R"("usageMetadata":{{"promptTokenCount":800,"candidatesTokenCount":12}},)"
                                        R"("responseId":"resp-fake-call"}})",
                                        json_quoted(name), args_json)),
                      0ms});
  return a;
}

ProviderAnswer error(int status, const std::string& status_word, const std::string& message) {
  return error_answer(status, fmt::format(R"({{"error":{{"code":{},"message":{},"status":"{}"}}}})", status,
                                        json_quoted(message), status_word));
}

}  // namespace google

// Three comments every 100 ms put about 300 ms before the first piece of `then`, whose status,
// headers and condition stay as they were.
ProviderAnswer keep_alives(std::size_t count, std::chrono::milliseconds every, ProviderAnswer then) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back({": keep-alive\n\n", every});
  for (auto& p : then.pieces) pieces.push_back(std::move(p));
  then.pieces = std::move(pieces);
  return then;
}

ProviderAnswer not_json(ProviderAnswer answer) {
  // Goes in after the first piece, or at the front if there is none. The rest still follows, so a
  // test can see what the reader does after the bad line.
  answer.pieces.insert(answer.pieces.begin() + (answer.pieces.empty() ? 0 : 1),
                       Piece{"data: {\"this is\": not json\n\n", 0ms});
  return answer;
}

ProviderAnswer cut(ProviderAnswer answer) {
  // Keeps the first half, rounded down: of seven pieces three remain, of a single one none, and
  // the body then breaks off before its first byte.
  answer.pieces.resize(answer.pieces.size() / 2);
  answer.cut = true;
  return answer;
}

}  // namespace quorvella_test
