// The assistant's chats and turns: the chats of a film, their messages and recorded work, and
// which chats are answering run on the blocking pool under "you"; sending, retrying and
// stopping a turn, a card carried into a development chat, and the model's options and choice
// are awaited under "you". A turn's reply reaches the page as events, never as an answer.

#include <algorithm>
#include <string>
#include <vector>

#include "app/commands/command.hpp"
#include "core/api/chats.hpp"
#include "core/assistant/runtime/assistant.hpp"

namespace quorvella_app::commands {

namespace assistant_room {
namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;
using Ids = std::vector<std::string>;
using quorvella_core::assistant::runtime::VideoAsk;

// Keys in byte order at every depth: the models answer goes to the page as a sorted object.
json::value in_byte_order(const json::value& v) {
  // Rebuilds the object by adding members in sorted order, since a Boost.JSON object keeps the
  // order of insertion. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Bytes decide,
  // not the alphabet, so "Z" comes before "a".
  if (const json::object* o = v.if_object()) {
    // Pointers are sorted rather than members, so no value is copied just to be moved about; they
    // point into `v`, which has to outlive the loop below.
    std::vector<const json::key_value_pair*> members;
    members.reserve(o->size());
    for (const auto& kv : *o) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    json::object out;
    out.reserve(members.size());
    for (const auto* kv : members) out.emplace(kv->key(), in_byte_order(kv->value()));
    return out;
  }
  // Elements keep their places, because an array's order carries meaning; only the objects inside
  // them are sorted.
  if (const json::array* a = v.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const json::value& item : *a) out.push_back(in_byte_order(item));
    return out;
  }
  return v;
}

// ---- the chats ----

JsonAnswer list_chats(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  // A missing or unreadable argument is remembered in `a` rather than thrown, so the values read
  // above may be used only once this check has passed. The other handlers keep the same order:
  // read everything, check once, then call.
  if (!a) return a.refusal();
  return as_reply(api::list_chats(core, project));
}

JsonAnswer create_chat(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  // Only that the kind is a string is settled here; its value goes on to the core as it came.
  auto kind = a.need<std::string>("kind");
  if (!a) return a.refusal();
  return as_reply(api::create_chat(core, project, kind));
}

JsonAnswer rename_chat(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto chat = a.need<std::string>("chatId");
  auto title = a.need<std::string>("title");
  if (!a) return a.refusal();
  // The core's calls take their ids and texts by position and all as strings, so two swapped
  // arguments would still compile.
  return as_reply(api::rename_chat(core, project, chat, title));
}

JsonAnswer branch_chat(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto chat = a.need<std::string>("chatId");
  auto message = a.need<std::string>("messageId");
  if (!a) return a.refusal();
  return as_reply(api::branch_chat(core, project, chat, message));
}

JsonAnswer messages(Args& a, const api::Core& core) {
  auto chat = a.need<std::string>("chatId");
  if (!a) return a.refusal();
  return as_reply(api::messages(core, chat));
}

JsonAnswer chat_work(Args& a, const api::Core& core) {
  auto chat = a.need<std::string>("chatId");
  if (!a) return a.refusal();
  return as_reply(api::chat_work(core, chat));
}

// Takes no arguments, so there is nothing to refuse.
JsonAnswer assistant_busy(Args&, const api::Core& core) { return as_reply(api::assistant_busy(core)); }

// ---- turns and the model ----

asio::awaitable<JsonAnswer> send_message(Args& a, Ctx& ctx) {
  auto chat = a.need<std::string>("chatId");
  auto text = a.need<std::string>("text");
  // Needed, unlike `images` and `files` below: a message without uploads still has to name the
  // key.
  auto uploads = a.need<Ids>("uploads");
  auto batch = a.maybe<std::string>("batchRun");
  auto focus = a.maybe<std::string>("focusImage");
  auto images = a.maybe<Ids>("images");
  auto files = a.maybe<Ids>("files");
  auto screen = a.maybe<std::string>("screen");
  auto videos = a.maybe<std::vector<VideoAsk>>("videos");
  if (!a) co_return a.refusal();
  // The strings and lists are moved because nothing here reads them after the call. The order has
  // to follow the core's parameters: `batch`, `focus` and `screen` share one type, as do `images`
  // and `files`, so the compiler wouldn't notice a swap.
  co_return as_reply(co_await api::send_message(*ctx.core, std::move(chat), std::move(text), std::move(uploads),
                                                std::move(batch), std::move(focus), std::move(images), std::move(files),
                                                std::move(screen), std::move(videos)));
}

asio::awaitable<JsonAnswer> retry_turn(Args& a, Ctx& ctx) {
  auto chat = a.need<std::string>("chatId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::retry_turn(*ctx.core, std::move(chat)));
}

asio::awaitable<JsonAnswer> interrupt(Args& a, Ctx& ctx) {
  auto chat = a.need<std::string>("chatId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::interrupt(*ctx.core, std::move(chat)));
}

asio::awaitable<JsonAnswer> continue_in_development(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto message = a.need<std::string>("messageId");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::continue_in_development(*ctx.core, std::move(project), std::move(message)));
}

asio::awaitable<JsonAnswer> assistant_models(Args& a, Ctx& ctx) {
  // May be left out; the core then gets an empty optional and the request isn't refused.
  auto chat = a.maybe<std::string>("chatId");
  if (!a) co_return a.refusal();
  // Not passed straight to as_reply as in the neighbouring handlers, because the object must be
  // sorted before it becomes the answer; an error goes on unchanged.
  api::Answer<json::object> got = co_await api::assistant_models(*ctx.core, std::move(chat));
  if (!got) co_return outcome::failure(got.error());
  co_return outcome::success(in_byte_order(got.value()));
}

asio::awaitable<JsonAnswer> select_assistant_model(Args& a, Ctx& ctx) {
  auto chat = a.maybe<std::string>("chatId");
  auto provider = a.need<std::string>("provider");
  auto model = a.need<std::string>("modelId");
  if (!a) co_return a.refusal();
  co_return as_reply(
      co_await api::select_assistant_model(*ctx.core, std::move(chat), std::move(provider), std::move(model)));
}

// A row fills one of two places: the second for a plain function given the core, run on the pool,
// or the third for a coroutine given the whole context, with nullptr before it. A new handler
// can't be reached through this table until it has a row here.
constexpr Handler rows[] = {
    {"list_chats", list_chats},
    {"create_chat", create_chat},
    {"rename_chat", rename_chat},
    {"branch_chat", branch_chat},
    {"messages", messages},
    {"chat_work", chat_work},
    {"assistant_busy", assistant_busy},
    {"send_message", nullptr, send_message},
    {"retry_turn", nullptr, retry_turn},
    {"interrupt", nullptr, interrupt},
    {"continue_in_development", nullptr, continue_in_development},
    {"assistant_models", nullptr, assistant_models},
    {"select_assistant_model", nullptr, select_assistant_model},
};

}  // namespace
}  // namespace assistant_room

// A view of the static array above, which lasts as long as the program; the handlers themselves
// stay private to this file.
const std::span<const Handler> assistant_handlers = assistant_room::rows;

}  // namespace quorvella_app::commands
