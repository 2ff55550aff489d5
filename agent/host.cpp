/*
 * Serves requests that arrive as JSON lines and runs assistant turns for them. A line either
 * answers a film call, which wakes the coroutine waiting for it, or starts a coroutine of its own.
 * "open" ties a chat to a session file; "execute" then asks the provider, saves what was said,
 * runs the tool calls and asks again until the model makes none. Replies, numbered events and film
 * calls leave through one output. The coroutines share State without locks, so the executor must
 * not run them in parallel.
 */
#include "agent/host.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/provider.hpp"
#include "agent/providers.hpp"
#include "agent/sessions.hpp"
#include "agent/tools.hpp"

namespace quorvella_agent {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = quorvella_gen::http;
using namespace std::chrono_literals;

namespace {

// Goes to standard error, because standard output carries the protocol. The line is handed over in
// one write, and "(void)!" discards the result: a log line that fails is lost without further
// effect.
template <class... Args>
void log(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...) + "\n";
  (void)!::write(2, text.data(), text.size());
}

// Takes a whole, positive number of milliseconds and nothing else: "1500" gives 1500 ms, while
// "1500ms", "0", "-5" and an empty value give the fallback.
std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || n <= 0) return fallback;
  return std::chrono::milliseconds(n);
}

std::string text_of(const json::object& o, std::string_view key) { return std::string(str(o, key)); }

// What a turn or a call answers when the provider's key can't go in a header.
std::string unsendable_key(std::string_view label) {
  return fmt::format(
      "The {} API key is empty or holds a line break or another character that can't be sent. Save it again in "
      "Settings.",
      label);
}

// Tells a missing value from an empty one. "abort" depends on it: without a turnId it stops
// whichever turn is running, with one it must match.
std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

// A request refused; "session_unavailable" for what can't be resumed.
struct Refusal {
  std::string text;
  std::string code;
};

// Shared by the coroutine that runs the turn and by interrupt(), called from other requests.
// interrupted is set once and not cleared; run_turn checks it after its waits to decide how the
// turn ends.
struct Turn {
  std::string id;
  http::Cancel cancel;
  bool interrupted = false;
  std::chrono::steady_clock::time_point last_event = std::chrono::steady_clock::now();
  std::string waiting;  // the film call it waits for, if any
};

// Held by shared_ptr: "dispose" or a second "open" can take it out of chats while execute() still
// finishes a turn on it. turn is null while no turn runs, and file is set once open_file() has
// succeeded.
struct Chat {
  std::string id;
  std::string lease;
  std::string provider;
  std::string model;
  std::string key;
  std::string root;
  json::value capabilities;
  std::optional<SessionFile> file;
  // Number of the last event sent. Each new Chat begins at 0, so the first event after an "open"
  // is 1.
  std::int64_t seq = 0;
  std::int64_t last_used = 0;  // context tokens of the last answer
  std::shared_ptr<Turn> turn;
};

// A film call waiting for the program's answer.
struct Waiter {
  // The timer is a signal, not a time limit: set to the farthest time, it ends when someone
  // cancels it. answer then says why: filled, the program replied; empty, the turn was
  // interrupted.
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<json::object> answer;
};

json::value picture_part(std::string_view data) {
  return json::object{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", data}};
}

json::value text_part(std::string text) { return json::object{{"type", "text"}, {"text", std::move(text)}}; }

// The context with its pictures taken out (they follow as image parts, each after its label).
void take_pictures(json::value& v, const std::string& where, json::array& pictures) {
  if (auto* o = v.if_object()) {
    for (std::string_view key : {"data", "frameData", "posterData"}) {
      auto it = o->find(key);
      if (it == o->end() || !it->value().is_string() || it->value().as_string().empty()) continue;
      // An object in the array "shots" with id "s3", frameData and frameTc "00:12" gets the label
      // "shots s3 at 00:12:"; its posterData gets "shots s3 (poster):".
      std::string label = where;
      if (auto id = o->find("id"); id != o->end() && id->value().is_string())
        label += fmt::format(" {}", std::string_view(id->value().as_string()));
      if (key == "frameData" && o->contains("frameTc") && o->at("frameTc").is_string())
        label += fmt::format(" at {}", std::string_view(o->at("frameTc").as_string()));
      if (key == "posterData") label += " (poster)";
      pictures.push_back(text_part(label + ":"));
      pictures.push_back(picture_part(it->value().as_string()));
      // Done after the copy above, since this was the data itself. The words stay in the JSON so
      // the model knows that a picture belongs here.
      it->value() = "attached below";
    }
    // A member's key becomes the label for what lies below it. An array passes its own label on to
    // its elements, which have no key.
    for (auto& [key, member] : *o) take_pictures(member, std::string(key), pictures);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) take_pictures(e, where, pictures);
  }
}

json::object user_message(const json::value& context, const json::value& pdfs, const std::set<std::string>& carried) {
  // Works on a copy, because the text and the pictures are taken out of it.
  json::value rest = context;
  json::array pictures;
  std::string text;
  if (auto* o = rest.if_object()) {
    if (auto it = o->find("text"); it != o->end() && it->value().is_string()) {
      text = std::string(it->value().as_string());
      o->erase(it);
    }
  }
  take_pictures(rest, "picture", pictures);
  json::array content;
  // The parts stand in a fixed order: the context, the labelled pictures, the new documents, and
  // the person's own text at the end.
  content.push_back(text_part("Turn context (JSON):\n" + json::serialize(rest)));
  for (auto& p : pictures) content.push_back(std::move(p));
  if (const auto* list = pdfs.if_array()) {
    for (const auto& pv : *list) {
      const auto* p = pv.if_object();
      if (p == nullptr) continue;
      std::string id = text_of(*p, "id");
      // carried holds the ids of documents the session already has, so a PDF isn't attached again
      // on a later turn. An entry without an id can't be checked and is skipped.
      if (id.empty() || carried.contains(id)) continue;
      content.push_back(json::object{
          {"type", "document"}, {"id", id}, {"filename", text_of(*p, "filename")}, {"path", text_of(*p, "path")}});
    }
  }
  content.push_back(text_part(text));
  return {{"role", "user"}, {"content", std::move(content)}};
}

// A film call's answer as a tool result: its parts, its text for the step, whether it failed.
struct Answered {
  json::array content;
  std::string text;
  bool error = false;
};

// Sorts the program's answer by its "kind". content goes to the model, while text is what
// film_call() reports in "tool_end".
Answered answered(const json::object& answer) {
  Answered out;
  const auto ok = answer.find("ok");
  // Just the literal true counts as success; a missing "ok", or a 1, is a failure. The error is
  // given to the model as text, so it can react.
  if (ok == answer.end() || ok->value() != true) {
    out.error = true;
    out.text = text_of(answer, "error");
    if (out.text.empty()) out.text = "The film tool failed";
    out.content.push_back(text_part(out.text));
    return out;
  }
  json::value value = answer.contains("value") ? answer.at("value") : json::value(nullptr);
  // v points into the local copy above. kind stays empty when the value isn't an object, so the
  // branches that use v run with a valid pointer.
  const auto* v = value.if_object();
  const std::string kind = v != nullptr ? text_of(*v, "kind") : std::string();
  if (kind == "text") {
    out.text = text_of(*v, "text");
    out.error = v->contains("is_error") && v->at("is_error") == true;
    out.content.push_back(text_part(out.text));
  } else if (kind == "json") {
    // A "json" answer without a value is passed on as the text null.
    out.text = json::serialize(v->contains("value") ? v->at("value") : json::value(nullptr));
    out.content.push_back(text_part(out.text));
  } else if (kind == "blocks" && v->contains("content") && v->at("content").is_array()) {
    // Keeps the blocks' order for the model. Two texts "a" and "b" with a picture between them
    // give three parts, while text becomes "a" and "b" on two lines. Blocks of other types are
    // skipped.
    for (const auto& bv : v->at("content").as_array()) {
      const auto* b = bv.if_object();
      if (b == nullptr) continue;
      if (text_of(*b, "type") == "image") {
        out.content.push_back(json::object{{"type", "image"},
                                           {"mimeType", b->contains("mimeType") ? text_of(*b, "mimeType") : "image/jpeg"},
                                           {"data", text_of(*b, "data")}});
      } else if (text_of(*b, "type") == "text") {
        if (!out.text.empty()) out.text += "\n";
        out.text += text_of(*b, "text");
        out.content.push_back(text_part(text_of(*b, "text")));
      }
    }
  } else {
    // A value of unknown form isn't lost: the model gets it as JSON.
    out.text = json::serialize(value);
    out.content.push_back(text_part(out.text));
  }
  return out;
}

// Bounds the rounds of one turn, so a model that keeps calling tools can't go on forever.
constexpr int max_rounds = 40;

}  // namespace

// Starts from the defaults declared with Settings and replaces those that have a usable variable.
Settings Settings::from_environment() {
  Settings s;
  s.idle = env_ms("QUORVELLA_AGENT_IDLE_MS", s.idle);
  s.heartbeat = env_ms("QUORVELLA_AGENT_HEARTBEAT_MS", s.heartbeat);
  // A negative number becomes 0, and so does text that atoll can't read. context_size() takes 0 to
  // mean that no limit was set.
  if (const char* v = std::getenv("QUORVELLA_AGENT_CONTEXT_TOKENS"); v != nullptr && *v != '\0')
    s.context_limit = std::max<long long>(0, std::atoll(v));
  return s;
}

// Writes the whole line before it returns, so two lines can't mix. False means the output takes
// nothing more, on which State::write() ends the host.
bool Out::line(const json::value& v) {
  std::string text = json::serialize(v) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // write() may take a part: of 100 bytes with 60 taken, the remaining 40 go in the next pass. A
    // signal that interrupts it just repeats the call.
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Standard output shares its file with the input (a terminal) that the reader made
    // non-blocking: wait until it takes more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The timeout of -1 waits without limit, and it blocks the thread: no coroutine on it runs
      // meanwhile.
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Holds what the requests share. Each request coroutine keeps a shared_ptr to it, so it can
// outlive Host. out is a reference, so the Out object must outlive the last of those coroutines.
struct Host::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, Out& o, Settings s, std::function<void()> st)
      : ex(std::move(e)), out(o), settings(s), stop(std::move(st)), client(ex) {}

  asio::any_io_executor ex;
  Out& out;
  Settings settings;
  std::function<void()> stop;
  http::Client client;
  std::map<std::string, std::shared_ptr<Chat>> chats;
  std::map<std::string, std::shared_ptr<Waiter>> waiting;  // by film call id
  std::uint64_t next_call = 1;
  bool ended = false;

  void write(const json::value& v) {
    // After the end has begun, a failed write is ignored. Without that test, the events of the
    // turns being stopped would each log the failure again.
    if (!out.line(v) && !ended) {
      log("agent host: standard output closed; ending");
      end();
    }
  }

  void reply(const std::string& id, json::value value) {
    write(json::object{{"ok", true}, {"replyTo", id}, {"value", std::move(value)}});
  }

  // "code" is sent just when there is one, so the program can take its presence as a sign.
  void refuse(const std::string& id, const Refusal& r) {
    json::object o{{"error", r.text}, {"ok", false}, {"replyTo", id}};
    if (!r.code.empty()) o["code"] = r.code;
    write(o);
  }

  // Stamps the payload and sends it. The names set here overwrite the same names in the payload,
  // so callers must not use them for their own values.
  void event(Chat& chat, Turn& turn, std::string_view type, json::object payload = {}) {
    payload["kind"] = "event";
    payload["version"] = 1;
    payload["chatId"] = chat.id;
    payload["turnId"] = turn.id;
    payload["seq"] = ++chat.seq;
    payload["event"] = type;
    // The heartbeat in run_turn is measured from here, so deltas and other events put it off.
    turn.last_event = std::chrono::steady_clock::now();
    write(payload);
  }

  void end() {
    // Runs once, though a failed write, "shutdown" and Host::end() all lead here. ended is set
    // before the rest, so a call from within returns at once.
    if (ended) return;
    ended = true;
    for (auto& [id, chat] : chats) interrupt(*chat);
    if (stop) stop();
  }

  void interrupt(Chat& chat) {
    if (!chat.turn) return;
    // The flag is set before anything is woken, so the coroutine that resumes finds it.
    chat.turn->interrupted = true;
    chat.turn->cancel();
    // A turn waiting for a film call isn't inside a provider request, so its timer is woken as
    // well. With no such call the id is empty, and no waiter has an empty id: they are named "f1",
    // "f2" and so on.
    if (auto it = waiting.find(chat.turn->waiting); it != waiting.end()) it->second->timer.cancel();
  }

  void line(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) {
      log("agent host: ignored a line that isn't a JSON object");
      return;
    }
    json::object& o = v.as_object();
    // Checked before "id": an answer names the film call in "replyTo" and needs no id of its own.
    if (auto it = o.find("replyTo"); it != o.end() && it->value().is_string()) {
      auto w = waiting.find(std::string(it->value().as_string()));
      if (w == waiting.end()) return;  // its turn has ended
      // The answer is stored before the timer is cancelled, because film_call() looks for it as
      // soon as it resumes.
      w->second->answer = std::move(o);
      w->second->timer.cancel();
      return;
    }
    std::string id = text_of(o, "id");
    std::string kind = text_of(o, "kind");
    // Without an id there is nothing to name in "replyTo", so the request is logged rather than
    // refused.
    if (id.empty()) {
      log("agent host: ignored a request without an id");
      return;
    }
    // Detached, so a long turn doesn't hold up later lines; "abort" must get through while
    // "execute" runs.
    asio::co_spawn(ex, request(shared_from_this(), std::move(id), std::move(kind), std::move(o)), asio::detached);
  }

  // Static, with self and the request taken by value: the coroutine frame then owns them after
  // line() has returned and its text is gone.
  static asio::awaitable<void> request(std::shared_ptr<State> self, std::string id, std::string kind, json::object p) {
    if (kind == "hello") {
      self->reply(id, json::object{{"protocol", 1}});
    } else if (kind == "models") {
      self->reply(id, models_value());
    } else if (kind == "open") {
      auto r = self->open(p);
      if (r) self->reply(id, std::move(r).value());
      else self->refuse(id, r.error());
    } else if (kind == "anchor") {
      auto chat = self->chats.find(text_of(p, "chatId"));
      if (chat == self->chats.end() || !chat->second->file) {
        self->refuse(id, {"No agent session is open for this chat", "session_unavailable"});
      } else {
        const SessionFile& f = *chat->second->file;
        auto anchor = f.anchor();
        self->reply(id, json::object{{"anchor", anchor ? json::value(*anchor) : json::value(nullptr)},
                                     {"sessionFile", f.path().string()}});
      }
    } else if (kind == "execute") {
      co_await self->execute(id, std::move(p));
    } else if (kind == "abort") {
      bool aborted = false;
      if (auto chat = self->chats.find(text_of(p, "chatId")); chat != self->chats.end() && chat->second->turn) {
        auto turn = optional_text(p, "turnId");
        // A turnId that doesn't match means the turn to stop has already ended, and the one now
        // running is left alone.
        if (!turn || *turn == chat->second->turn->id) {
          self->interrupt(*chat->second);
          aborted = true;
        }
      }
      self->reply(id, json::object{{"aborted", aborted}});
    } else if (kind == "dispose") {
      bool disposed = false;
      // The lease must be that of the current "open". A late "dispose" from an earlier one, which
      // a new "open" has replaced, then leaves the chat in place.
      if (auto chat = self->chats.find(text_of(p, "chatId"));
          chat != self->chats.end() && chat->second->lease == text_of(p, "lease")) {
        // The turn is told to stop before the chat leaves the map, because end() and "abort" can't
        // find it afterwards. Its coroutine has its own pointer and still settles.
        self->interrupt(*chat->second);
        self->chats.erase(chat);
        disposed = true;
      }
      self->reply(id, json::object{{"disposed", disposed}});
    } else if (kind == "oneoff") {
      co_await self->oneoff(id, std::move(p));
    } else if (kind == "shutdown") {
      // Answered first, since end() calls stop.
      self->reply(id, json::object{});
      self->end();
    } else {
      self->refuse(id, {fmt::format("Unknown request kind {}", kind), ""});
    }
  }

  // Picks the session by precedence: a named file is resumed, otherwise a branch is forked,
  // otherwise a new file is made. code is set for the caller in case of failure:
  // "session_unavailable" for resuming or forking, empty for creating.
  Outcome<json::value> open_file(Chat& chat, const json::object& p, std::string& code) {
    auto fork = p.find("fork");
    auto session_file = optional_text(p, "sessionFile");
    code = "session_unavailable";
    Outcome<SessionFile> file = Failure{};
    if (session_file) {
      file = SessionFile::resume(*session_file);
    } else if (fork != p.end() && fork->value().is_object()) {
      const auto& f = fork->value().as_object();
      auto from = optional_text(f, "sessionFile");
      if (!from) return Failure{"The branch names no session file"};
      file = SessionFile::fork(chat.root, chat.id, *from, optional_text(f, "anchor"));
    } else {
      code.clear();
      file = SessionFile::create(chat.root, chat.id);
    }
    if (!file) return file.error();
    // The key's presence is what asks for the cut. A null or another value that isn't a string
    // cuts with no anchor given.
    if (auto recover = p.find("recoverAnchor"); recover != p.end()) {
      code = "session_unavailable";
      auto cut = file.value().truncate_to(recover->value().is_string()
                                              ? std::optional<std::string>(std::string(recover->value().as_string()))
                                              : std::nullopt);
      if (!cut) return cut.error();
    }
    // Assigned after every step has worked, so a failed open leaves no half-prepared file in the
    // chat.
    chat.file = std::move(file).value();
    auto anchor = chat.file->anchor();
    return json::value(json::object{{"anchor", anchor ? json::value(*anchor) : json::value(nullptr)},
                                    {"sessionFile", chat.file->path().string()}});
  }

  // Builds the new Chat aside and puts it into chats at the very end. A refusal on the way leaves
  // an open chat of the same id, and its running turn, as they were.
  quorvella_base::Outcome<json::value, Refusal> open(const json::object& p) {
    auto chat = std::make_shared<Chat>();
    chat->id = text_of(p, "chatId");
    chat->lease = text_of(p, "lease");
    chat->provider = text_of(p, "provider");
    chat->model = text_of(p, "modelId");
    chat->key = text_of(p, "apiKey");
    chat->root = text_of(p, "root");
    chat->capabilities = p.contains("capabilities") ? p.at("capabilities") : json::value(json::object{});
    if (chat->id.empty()) return Refusal{"pass chatId", ""};
    if (chat->root.empty()) return Refusal{"pass root, the sessions folder", ""};
    if (!known_provider(chat->provider)) return Refusal{fmt::format("Unknown assistant provider {}", chat->provider), ""};
    std::string code;
    auto opened = open_file(*chat, p, code);
    if (!opened) {
      log("agent host: couldn't open the session of {}: {}", chat->id, opened.error().text);
      return Refusal{opened.error().text, code};
    }
    // The replaced chat's turn would go on by itself, as its coroutine holds the old Chat, so it
    // is stopped here.
    if (auto old = chats.find(chat->id); old != chats.end()) interrupt(*old->second);
    chats[chat->id] = chat;
    return std::move(opened).value();
  }

  asio::awaitable<void> execute(std::string id, json::object p) {
    auto it = chats.find(text_of(p, "chatId"));
    std::string turn_id = text_of(p, "turnId");
    if (it == chats.end() || !it->second->file) {
      refuse(id, {"No agent session is open for this chat", "session_unavailable"});
      co_return;
    }
    if (turn_id.empty()) {
      refuse(id, {"pass turnId", ""});
      co_return;
    }
    std::shared_ptr<Chat> chat = it->second;
    // One turn per chat. There is no co_await between this test and the assignment below, so
    // another "execute" can't slip in between.
    if (chat->turn) {
      refuse(id, {"A turn is already running for this chat", ""});
      co_return;
    }
    auto turn = std::make_shared<Turn>();
    turn->id = turn_id;
    chat->turn = turn;
    // Accepted before the provider is asked: the program bounds this answer.
    reply(id, json::object{});
    // A missing context or pdfs is taken as empty, not refused.
    json::value context = p.contains("turnContext") ? p.at("turnContext") : json::value(json::object{});
    json::value pdfs = p.contains("pdfs") ? p.at("pdfs") : json::value(json::array{});
    co_await run_turn(chat, turn, std::move(context), std::move(pdfs));
    // Frees the chat for the next "execute"; until this line, a new one is refused even if
    // "settled" has been sent.
    if (chat->turn == turn) chat->turn.reset();
  }

  // The limit from the environment wins, then the model's own size, then 128000 for a model that
  // isn't known.
  std::int64_t context_size(const Chat& chat) const {
    if (settings.context_limit > 0) return settings.context_limit;
    auto m = model(chat.provider, chat.model);
    return m ? m->context : 128000;
  }

  // Sends the closing event of a turn. leaf is the session's anchor at that point, or null, and
  // outcome is "done", "interrupted" or "error"; the last comes with its words.
  void settle(Chat& chat, Turn& turn, std::string outcome, std::optional<std::string> error = std::nullopt) {
    auto leaf = chat.file ? chat.file->anchor() : std::nullopt;
    json::object payload{{"leaf", leaf ? json::value(*leaf) : json::value(nullptr)},
                         {"usage", {{"used", chat.last_used}, {"max", context_size(chat)}}},
                         {"outcome", std::move(outcome)}};
    if (error) payload["error"] = std::move(*error);
    event(chat, turn, "settled", std::move(payload));
  }

  // Summarises the history when it nears the model's context. False when that failed and the
  // turn has ended with "compaction_error".
  asio::awaitable<bool> compact(Chat& chat, Turn& turn, Provider& provider) {
    // Leaves a fifth of the context free: with 128000 tokens the history is summarised above
    // 102400.
    const std::int64_t limit = context_size(chat) * 8 / 10;
    // last_used is 0 after an "open", so a resumed session is judged by the file's estimate; later
    // the larger of the two counts.
    if (std::max(chat.last_used, chat.file->estimated_tokens()) <= limit || chat.file->messages().empty())
      co_return true;
    json::array messages = repaired(chat.file->messages());
    messages.push_back(json::object{
        {"role", "user"},
        {"content", json::array{text_part(
                        "Summarise our conversation so far for yourself, so you can go on without it: the film, "
                        "what was decided, what was made (with ids), what is open. Answer with the summary alone.")}}});
    // Without tools, so the model can answer in words alone. The request isn't saved: just the
    // summary goes into the file.
    Ask ask{chat.model, chat.key, system_prompt(chat.capabilities), std::move(messages), nullptr, 8192};
    auto summary = co_await provider.call(ask, std::chrono::minutes(5), turn.cancel);
    if (summary && !summary.value().text().empty()) {
      auto saved = chat.file->append_summary(summary.value().text());
      if (saved) {
        // The old count measured the history before the summary. Left in place, it would start
        // another summary on the next turn.
        chat.last_used = 0;
        event(chat, turn, "compacted");
        co_return true;
      }
      // The result is reused to carry the error, so that the saving error, the empty answer and
      // the provider's own failure share one event below.
      summary = Failure{saved.error().text};
    } else if (summary) {
      summary = Failure{"the summary came back empty"};
    }
    event(chat, turn, "compaction_error",
          json::object{{"error", "Couldn't summarize this chat safely: " + summary.error().text}});
    co_return false;
  }

  // Runs a turn to its end. On each path the last event is "settled", apart from a failed summary,
  // which ends with "compaction_error".
  asio::awaitable<void> run_turn(std::shared_ptr<Chat> chat, std::shared_ptr<Turn> turn, json::value context,
                                 json::value pdfs) {
    auto made = provider(chat->provider, client);
    if (!made) {
      settle(*chat, *turn, "error", made.error().text);
      co_return;
    }
    std::unique_ptr<Provider> p = std::move(made).value();
    // Tested before the summary as well, since that already sends the key.
    if (!key_sendable(chat->key)) {
      settle(*chat, *turn, "error", unsendable_key(p->label()));
      co_return;
    }
    if (!co_await compact(*chat, *turn, *p)) co_return;
    // An abort may have come while the summary was made; the person's message is then not saved.
    if (turn->interrupted) {
      settle(*chat, *turn, "interrupted");
      co_return;
    }
    auto saved = chat->file->append_message(user_message(context, pdfs, chat->file->document_ids()));
    if (!saved) {
      settle(*chat, *turn, "error", "Couldn't save the agent session: " + saved.error().text);
      co_return;
    }
    // Outside the loop, so the numbers go on from round to round and don't repeat within the turn.
    std::uint64_t call_index = 0;
    for (int round = 0; round < max_rounds; ++round) {
      std::string streamed;
      Watch watch;
      // The callbacks capture locals of this coroutine by reference. Those live in its frame,
      // which lasts through the co_await on stream() below. streamed keeps a copy of the pieces in
      // case the answer fails.
      watch.text = [&](std::string_view piece) {
        streamed.append(piece);
        event(*chat, *turn, "delta", json::object{{"text", piece}});
      };
      watch.activity = [&] {
        // Sends a sign of life while the provider is active but yields no text, such as during
        // thinking. event() resets last_event, so two heartbeats are at least settings.heartbeat
        // apart.
        if (std::chrono::steady_clock::now() - turn->last_event >= settings.heartbeat) event(*chat, *turn, "heartbeat");
      };
      // Built anew in each round, because the file has gained the model's calls and their results
      // since.
      Ask ask{chat->model, chat->key, system_prompt(chat->capabilities), repaired(chat->file->messages()),
              &film_tools(), 8192};
      Limits limits;
      limits.idle = settings.idle;
      auto answer = co_await p->stream(ask, watch, limits, turn->cancel);
      if (turn->interrupted || !answer) {
        // What the model wrote before the end stays, for the person and for the model.
        if (!streamed.empty()) {
          json::object partial{{"role", "assistant"}, {"id", ""}, {"content", json::array{text_part(streamed)}}};
          auto entry = chat->file->append_message(std::move(partial));
          json::object payload{{"text", streamed}};
          if (entry) {
            // No id came with a failed answer, so the saved entry's id serves for both fields. If
            // saving failed too, the event has the text alone.
            payload["id"] = entry.value();
            payload["anchor"] = entry.value();
          }
          event(*chat, *turn, "assistant", std::move(payload));
        }
        if (turn->interrupted) settle(*chat, *turn, "interrupted");
        else settle(*chat, *turn, "error", answer.error().text);
        co_return;
      }
      ModelReply reply = std::move(answer).value();
      // Calls the provider gave no id are known by their place in the turn.
      for (auto& part : reply.content) {
        auto& o = part.as_object();
        // Calls without an id, with one and without again become "0", their own id and "2". The
        // counter also moves for calls that have an id. It has to happen before the message is
        // saved, so the results refer to the same ids.
        if (o.at("type") == "toolCall" && o.at("id").as_string().empty()) o["id"] = std::to_string(call_index++);
        else if (o.at("type") == "toolCall") ++call_index;
      }
      // The answer becomes part of the next request, so input and output together are what the
      // context holds now. compact() and "settled" use this number.
      chat->last_used = reply.usage.input + reply.usage.output;
      json::object message{{"role", "assistant"}, {"id", reply.id}, {"content", reply.content}};
      // Saved before the event is sent, because the event carries the entry's anchor.
      auto entry = chat->file->append_message(std::move(message));
      if (!entry) {
        settle(*chat, *turn, "error", "Couldn't save the agent session: " + entry.error().text);
        co_return;
      }
      json::array thinking;
      for (auto& t : reply.thinking()) thinking.emplace_back(t);
      event(*chat, *turn, "assistant",
            json::object{{"text", reply.text()},
                         {"id", reply.id.empty() ? entry.value() : reply.id},
                         {"anchor", entry.value()},
                         {"thinking", std::move(thinking)},
                         {"usage",
                          {{"input", reply.usage.input},
                           {"output", reply.usage.output},
                           {"estimatedUsd", estimated_usd(chat->provider, chat->model, reply.usage)}}}});
      auto calls = reply.calls();
      // An answer without calls is the final one.
      if (calls.empty()) {
        settle(*chat, *turn, "done");
        co_return;
      }
      json::array results;
      // One after another: a call starts when the one before it has been answered, and its result
      // keeps its place.
      for (const ToolCall& call : calls) {
        Answered a = co_await film_call(*chat, *turn, call);
        results.push_back(json::object{
            {"id", call.id}, {"name", call.name}, {"isError", a.error}, {"content", std::move(a.content)}});
        // The interrupted call's own result was added above; the calls after it aren't started.
        if (turn->interrupted) break;
      }
      // Saved even after an interruption, so the session records what the tools already did. That
      // is why the interrupted test comes after it.
      auto kept = chat->file->append_message(json::object{{"role", "tool"}, {"results", std::move(results)}});
      if (turn->interrupted) {
        settle(*chat, *turn, "interrupted");
        co_return;
      }
      if (!kept) {
        settle(*chat, *turn, "error", "Couldn't save the agent session: " + kept.error().text);
        co_return;
      }
    }
    settle(*chat, *turn, "error", fmt::format("The model made more than {} rounds of tool calls in one turn", max_rounds));
  }

  // Hands one tool call to the program and waits for its answer. It doesn't fail by itself: an
  // unknown tool, a failure and a stopped turn each give an Answered with error set, so the model
  // gets a result.
  asio::awaitable<Answered> film_call(Chat& chat, Turn& turn, const ToolCall& call) {
    event(chat, turn, "tool_start",
          json::object{{"name", std::string(tool_prefix) + call.name}, {"id", call.id}, {"args", call.args}});
    Answered a;
    if (!is_film_tool(call.name)) {
      a.error = true;
      a.text = fmt::format("There is no tool {}", call.name);
      a.content.push_back(text_part(a.text));
    } else {
      // An id of the host's own, as ids from the provider can repeat between chats: two turns may
      // both have a call "0".
      std::string host_id = fmt::format("f{}", next_call++);
      auto waiter = std::make_shared<Waiter>(ex);
      // Registered before the call is written, so line() can find the waiter however soon the
      // answer comes.
      waiting[host_id] = waiter;
      turn.waiting = host_id;
      write(json::object{{"kind", "film"},
                         {"id", host_id},
                         {"chatId", chat.id},
                         {"turnId", turn.id},
                         {"operation", call.name},
                         {"callId", fmt::format("pi:{}:{}:{}", chat.id, turn.id, call.id)},
                         {"args", call.args}});
      // write() above may itself have ended the host and interrupted this turn. Its cancel() came
      // before there was a wait to cancel, so waiting now would last forever. as_tuple turns the
      // cancellation into a value instead of an exception.
      if (!turn.interrupted) co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // From here on, line() drops a late answer to this id.
      waiting.erase(host_id);
      turn.waiting.clear();
      if (waiter->answer) {
        a = answered(*waiter->answer);
      } else {
        a.error = true;
        a.text = "The turn was stopped before the tool answered.";
        a.content.push_back(text_part(a.text));
      }
    }
    // After an interruption the next event is the turn's "settled", without a "tool_end" for this
    // call.
    if (!turn.interrupted) event(chat, turn, "tool_end", json::object{{"id", call.id}, {"text", a.text}, {"isError", a.error}});
    co_return a;
  }

  // Asks a single question outside any chat: no session file, no events, and one reply when the
  // answer is complete.
  asio::awaitable<void> oneoff(std::string id, json::object p) {
    const std::string provider_name = text_of(p, "provider");
    const std::string model_id = text_of(p, "modelId");
    const std::string key = text_of(p, "apiKey");
    std::chrono::milliseconds timeout = 60s;
    // A timeout that is negative or not an integer leaves the 60 seconds.
    if (auto t = p.find("timeoutMs"); t != p.end() && t->value().is_int64() && t->value().as_int64() >= 0)
      timeout = std::chrono::milliseconds(t->value().as_int64());
    auto made = provider(provider_name, client);
    if (!made) {
      refuse(id, {made.error().text, ""});
      co_return;
    }
    std::unique_ptr<Provider> prov = std::move(made).value();
    if (!key_sendable(key)) {
      refuse(id, {unsendable_key(prov->label()), ""});
      co_return;
    }
    // A missing job, or one that isn't an object, leaves kind empty and is refused below. The
    // branches that read *job therefore run with a valid pointer.
    const json::object* job = p.contains("job") ? p.at("job").if_object() : nullptr;
    const std::string kind = job != nullptr ? text_of(*job, "kind") : std::string();
    std::string system;
    json::array content;
    if (kind == "title") {
      system = "You name chats. Answer with a title of at most six words and nothing else.";
      content.push_back(text_part(fmt::format("Name the chat that began like this.\n\nThe operator wrote:\n{}\n\n"
                                              "The assistant answered:\n{}",
                                              text_of(*job, "asked"), text_of(*job, "answered"))));
    } else if (kind == "brief") {
      system =
          "You write a film's Brief: one Markdown document with what the film is, its story, its characters, places "
          "and look, drawn only from the film's documents. Answer with the Brief alone.";
      content.push_back(text_part(fmt::format("The film: {}\n\nThe Brief as it stands:\n{}", text_of(*job, "film"),
                                              text_of(*job, "current"))));
      if (job->contains("files") && job->at("files").is_array()) {
        for (const auto& fv : job->at("files").as_array()) {
          const auto* f = fv.if_object();
          if (f == nullptr) continue;
          std::string head = fmt::format("Document {} ({}):", text_of(*f, "name"), text_of(*f, "kind"));
          // The heading goes with the content: text joins its heading in one part, a picture
          // follows as its own part. For another kind, or a picture without data, the heading
          // alone tells the model that the document exists.
          if (text_of(*f, "kind") == "text") {
            content.push_back(text_part(head + "\n" + text_of(*f, "text")));
          } else if (text_of(*f, "kind") == "image" && !text_of(*f, "data").empty()) {
            content.push_back(text_part(head));
            content.push_back(picture_part(text_of(*f, "data")));
          } else {
            content.push_back(text_part(head));
          }
        }
      }
      // PDFs come beside the job, not within it, and here there is no session to carry them, so
      // none is skipped for its id.
      if (p.contains("pdfs") && p.at("pdfs").is_array()) {
        for (const auto& pv : p.at("pdfs").as_array()) {
          const auto* d = pv.if_object();
          if (d == nullptr) continue;
          content.push_back(json::object{{"type", "document"},
                                         {"id", text_of(*d, "id")},
                                         {"filename", text_of(*d, "filename")},
                                         {"path", text_of(*d, "path")}});
        }
      }
    } else {
      refuse(id, {fmt::format("Unknown one-off job {}", kind), ""});
      co_return;
    }
    // The caps follow the job: 64 tokens are ample for six words, while a Brief may take 16000.
    Ask ask{model_id, key, system, json::array{json::object{{"role", "user"}, {"content", std::move(content)}}},
            nullptr, kind == "title" ? 64 : 16000};
    // The Cancel is new and kept nowhere else, so "abort" and "shutdown" don't reach this request;
    // the timeout bounds it.
    auto answer = co_await prov->call(ask, timeout, http::Cancel());
    if (!answer) {
      refuse(id, {answer.error().text, ""});
      co_return;
    }
    const ModelReply& r = answer.value();
    // "messageId" is never sent empty: an answer without an id gets "unknown".
    reply(id, json::object{{"messageId", r.id.empty() ? std::string("unknown") : r.id},
                           {"text", r.text()},
                           {"usage",
                            {{"input", r.usage.input},
                             {"output", r.usage.output},
                             {"estimatedUsd", estimated_usd(provider_name, model_id, r.usage)}}}});
  }
};

Host::Host(asio::any_io_executor ex, Out& out, Settings settings, std::function<void()> stop)
    : s_(std::make_shared<State>(std::move(ex), out, settings, std::move(stop))) {}

// Lets go of the host's share of State. It doesn't interrupt turns that are still running; end()
// does that.
Host::~Host() = default;

void Host::line(std::string_view text) { s_->line(text); }

void Host::end() { s_->end(); }

}  // namespace quorvella_agent
