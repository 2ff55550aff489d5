/*
 * Answers the page's chat commands by joining three things: the chat rows in the database, the
 * assistant that runs turns, and the hub that tells listeners what changed. Database work in the
 * synchronous commands runs inside `guarded`; the awaited commands send theirs to the blocking
 * pool through `on_pool` and pass the assistant's result through `settled`. A hub event goes out
 * only after the write it announces has succeeded, so a listener that reads again on the event
 * finds the new state. `core.assistant` may be null, so it is tested before each use.
 */
#include "core/api/chats.hpp"

#include <exception>
#include <utility>

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/context/card_undo.hpp"
#include "core/context/file.hpp"
#include "core/db/tx.hpp"
#include "core/hub/events.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;
namespace chats = repo::chats;
using assistant::runtime::UserTurn;

// Copies out of the message, which stays usable. The reserve matches the four keys below, so a
// fifth key should raise it.
boost::json::value to_json(const Message& m) {
  boost::json::object out;
  out.reserve(4);
  out.emplace("id", m.id);
  out.emplace("role", m.role);
  out.emplace("body", m.body);
  out.emplace("created_at", m.created_at);
  return out;
}

namespace {

// The shared refusal of the awaited commands when the core has no assistant; it goes through
// `as_sentence` so that it has the same shape as any other failure.
Sentence no_runtime() { return as_sentence(Error::invalid_state("no assistant runtime")); }

// A guard or read of an awaited operation, on the blocking pool; a throw is the general sentence.
template <class F>
runtime::asio::awaitable<std::invoke_result_t<F&>> on_pool(const Core& core, F& job) {
  // The job is held by reference, not copied: it has to outlive the await. Callers keep it as a
  // local of their own coroutine, whose frame stays alive while it is suspended here.
  auto guarded_job = [&job] { return guarded(job); };
  co_return co_await runtime::spawn_blocking(core.runner.pool(), guarded_job);
}

// An awaited call of the runtime as the operation's answer; a throw is the general sentence.
template <class T>
runtime::asio::awaitable<Answer<T>> settled(runtime::asio::awaitable<Result<T>> task) {
  // Only a starting value, since a result has to hold something before the try block; both the
  // normal path and the catch replace it.
  Result<T> out = Error::other("the assistant's answer was lost");
  try {
    out = co_await std::move(task);
  } catch (...) {
    // The exception is turned into an error here so that it takes the same road through `answer`
    // as an error the runtime returned itself.
    out = Error::from_exception(std::current_exception());
  }
  co_return answer(std::move(out));
}

// What `continue_in_development` makes of the card before it sends.
struct Moved {
  chats::Chat chat;  // the new development chat
  // The chat that holds the card, not the new one: the event about the changed card has to name
  // it.
  std::string card_chat;
  UserTurn turn;
};

// Makes the development chat and writes its id into the card within one atomic call, so the two
// belong together. It sends no events and starts no turn; it hands back what
// `continue_in_development` needs to do both afterwards.
Result<Moved> move_card(const Core& core, std::string_view project_id, std::string_view message_id) {
  return core.db.atomic([&](db::Tx& tx) -> Result<Moved> {
    BOOST_OUTCOME_TRY(auto card, chats::get_message(tx, message_id));
    // Ties the card to the film through its chat, as the message was fetched by id alone. The row
    // also gives the title quoted in the turn's screen text.
    BOOST_OUTCOME_TRY(auto from, chats::chat_in_project(tx, project_id, card.chat_id));
    // Points into `card.content`, so a key set through it later changes the content that
    // `set_message` stores.
    boost::json::object* blocks = card.content.if_object();
    // Nothing to point at the new chat: refused before anything is made.
    if (blocks == nullptr) return Error::rejected("That message isn't a card");
    BOOST_OUTCOME_TRY(auto made, chats::create_chat(tx, project_id, "development"));

    auto text_at = [&](std::string_view key) -> std::optional<std::string> {
      // A missing key and a value that isn't a string both count as absent, so the callers'
      // fallbacks cover either.
      const boost::json::value* v = blocks->if_contains(key);
      return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
    };
    UserTurn turn;
    // The fallback is for an absent summary only; an empty string in the card is kept as it is.
    turn.text = text_at("summary").value_or("Make the library change");
    const boost::json::value* request = blocks->if_contains("request");
    // A card with tool "edit" and no request, in a chat titled "Ideas", gives: [Asked in the chat
    // "Ideas": edit with null]. `request` points into the card's object, so it is used before
    // "moved_to" is added, which may move the object's storage.
    turn.screen = "[Asked in the chat \"" + from.title + "\": " + text_at("tool").value_or("") + " with " +
                  quorvella_base::json::write(request ? *request : boost::json::value(nullptr)) + "]";

    (*blocks)["moved_to"] = made.id;
    BOOST_OUTCOME_TRY(chats::set_message(tx, message_id, card.content));
    // The card's chat id can be moved out now, because the card has already been stored.
    return Moved{std::move(made), std::move(card.chat_id), std::move(turn)};
  });
}

}  // namespace

// ---- the chats ----

Answer<std::vector<chats::Chat>> list_chats(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<chats::Chat>> {
    BOOST_OUTCOME_TRY(auto role, answer(sharing::role(*core.db.read(), project_id)));
    // Leaves before the title jobs and before `chats::list_chats`, which may create a first chat:
    // a viewer's listing must not write anything.
    if (role == "viewer") return answer(chats::chats_of(core.db, project_id));
    BOOST_OUTCOME_TRY(auto unnamed, answer(chats::chats_needing_titles(core.db, project_id)));
    if (core.assistant) {
      for (const std::string& chat : unnamed) {
        // A chat with a turn running is passed over; a later listing can pick it up if it still
        // needs a title.
        if (!core.assistant->is_streaming(chat)) core.assistant->name_chat(chat);
      }
    }
    return answer(chats::list_chats(core.db, project_id));
  });
}

Answer<chats::Chat> create_chat(const Core& core, std::string_view project_id, std::string_view kind) {
  return guarded([&]() -> Answer<chats::Chat> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // Only "development" has a further condition here; any other kind goes to the repo call as
    // given.
    if (kind == "development") {
      BOOST_OUTCOME_TRY(bool dev, answer(context::has_development(core.db, project_id)));
      if (!dev) return Sentence{"Only people with Development access start development chats"};
    }
    BOOST_OUTCOME_TRY(auto chat, answer(chats::create_chat(core.db, project_id, kind)));
    core.hub.send(ev::ChatsChanged{std::string(project_id)});
    return chat;
  });
}

Answer<chats::Chat> rename_chat(const Core& core, std::string_view project_id, std::string_view chat_id,
                                std::string_view title) {
  return guarded([&]() -> Answer<chats::Chat> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // Only a failure matters, the row is dropped. `chats::rename_chat` isn't told the film, so
    // this is where the chat is tied to `project_id`.
    BOOST_OUTCOME_TRY(answer(chats::chat_in_project(core.db, project_id, chat_id)));
    BOOST_OUTCOME_TRY(auto chat, answer(chats::rename_chat(core.db, chat_id, title)));
    core.hub.send(ev::ChatsChanged{std::string(project_id)});
    return chat;
  });
}

Answer<chats::Chat> branch_chat(const Core& core, std::string_view project_id, std::string_view chat_id,
                                std::string_view message_id) {
  return guarded([&]() -> Answer<chats::Chat> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // The same tie to the film as in `rename_chat`, needed because the branch call gets just the
    // chat and the message.
    BOOST_OUTCOME_TRY(answer(chats::chat_in_project(core.db, project_id, chat_id)));
    BOOST_OUTCOME_TRY(auto chat, answer(chats::branch_chat(core.db, chat_id, message_id)));
    core.hub.send(ev::ChatsChanged{std::string(project_id)});
    return chat;
  });
}

Answer<std::vector<Message>> messages(const Core& core, std::string_view chat_id) {
  return guarded([&]() -> Answer<std::vector<Message>> {
    return answer(db::read_snapshot(core.db, [&](const db::Connection& r) -> Result<std::vector<Message>> {
      // Called for its refusal: a failure ends the read before any message is fetched. It uses the
      // same reader as the next call, so both see one state of the database.
      BOOST_OUTCOME_TRY(chats::get_chat(r, chat_id));
      BOOST_OUTCOME_TRY(auto rows, chats::messages(r, chat_id));
      std::vector<Message> out;
      out.reserve(rows.size());
      for (auto& m : rows) {
        // The rows are local to this read, so their strings and content are moved, not copied.
        out.push_back(Message{std::move(m.id), std::move(m.role), std::move(m.content), std::move(m.created_at)});
      }
      return out;
    }));
  });
}

Answer<std::vector<repo::work::Turn>> chat_work(const Core& core, std::string_view chat_id) {
  return guarded([&]() -> Answer<std::vector<repo::work::Turn>> {
    return answer(db::read_snapshot(core.db, [&](const db::Connection& r) -> Result<std::vector<repo::work::Turn>> {
      BOOST_OUTCOME_TRY(chats::get_chat(r, chat_id));
      return repo::work::chat_work(r, chat_id);
    }));
  });
}

Answer<std::vector<std::string>> assistant_busy(const Core& core) {
  // No assistant means no turn can be running, so the answer is an empty list and not the refusal
  // the turn commands give.
  if (!core.assistant) return std::vector<std::string>{};
  return core.assistant->streaming_chats();
}

Answer<void> undo_card(const Core& core, std::string_view project_id, std::string_view message_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    // Read before the undo: the last event needs the card's chat id, and an unknown message stops
    // here with nothing undone.
    BOOST_OUTCOME_TRY(auto card, answer(chats::get_message(core.db, message_id)));
    BOOST_OUTCOME_TRY(answer(context::undo_library_card(core.db, project_id, message_id)));
    const std::string film(project_id);
    // This code doesn't know which parts the card had changed, so scenes, assets and the Brief are
    // all announced.
    core.hub.send(ev::ScenesChanged{film});
    core.hub.send(ev::AssetsChanged{film});
    core.hub.send(ev::ProjectContextChanged{film});
    // No new message exists: the event carries the card's own id, so that the card is read again.
    core.hub.send(ev::MessageAdded{film, std::move(card.chat_id), std::string(message_id)});
    return quorvella_base::outcome::success();
  });
}

// ---- turns and the model ----

runtime::asio::awaitable<Answer<void>> send_message(Core core, std::string chat_id, std::string text,
                                                    std::vector<std::string> uploads,
                                                    std::optional<std::string> batch_run,
                                                    std::optional<std::string> focus_image,
                                                    std::optional<std::vector<std::string>> images,
                                                    std::optional<std::vector<std::string>> files,
                                                    std::optional<std::string> screen,
                                                    std::optional<std::vector<assistant::runtime::VideoAsk>> videos) {
  // The lambda refers to parameters, which live in the coroutine's frame; that is why they are
  // taken by value. A refusal comes before the missing-runtime answer, so someone without the
  // right hears about the right.
  auto guard = [&] { return may_edit_chat(core, chat_id); };
  if (Answer<void> allowed = co_await on_pool(core, guard); !allowed) co_return allowed;
  if (!core.assistant) co_return no_runtime();
  UserTurn turn{std::move(text),
                std::move(uploads),
                std::move(batch_run),
                std::move(focus_image),
                std::move(images).value_or(std::vector<std::string>{}),
                std::move(files).value_or(std::vector<std::string>{}),
                std::move(screen),
                std::move(videos).value_or(std::vector<assistant::runtime::VideoAsk>{})};
  co_return co_await settled(core.assistant->send(std::move(chat_id), std::move(turn)));
}

runtime::asio::awaitable<Answer<void>> retry_turn(Core core, std::string chat_id) {
  auto guard = [&] { return may_edit_chat(core, chat_id); };
  if (Answer<void> allowed = co_await on_pool(core, guard); !allowed) co_return allowed;
  if (!core.assistant) co_return no_runtime();
  co_return co_await settled(core.assistant->retry(std::move(chat_id)));
}

runtime::asio::awaitable<Answer<void>> interrupt(Core core, std::string chat_id) {
  if (!core.assistant) co_return no_runtime();
  co_return co_await settled(core.assistant->interrupt(std::move(chat_id)));
}

runtime::asio::awaitable<Answer<chats::Chat>> continue_in_development(Core core, std::string project_id,
                                                                      std::string message_id) {
  auto guard = [&] { return require_dev(core, project_id); };
  if (Answer<void> allowed = co_await on_pool(core, guard); !allowed) co_return allowed.error();
  if (!core.assistant) co_return no_runtime();
  // Wrapped in `answer` so that `on_pool` gets the sentence form, like the guards.
  auto move = [&] { return answer(move_card(core, project_id, message_id)); };
  Answer<Moved> moved = co_await on_pool(core, move);
  if (!moved) co_return moved.error();
  Moved& m = moved.value();
  // Both events go out before the send, because the chat and the card's pointer are already stored
  // and stay even if the assistant refuses the turn.
  core.hub.send(ev::MessageAdded{project_id, m.card_chat, message_id});
  core.hub.send(ev::ChatsChanged{project_id});
  // The chat's id is passed without moving the chat, which is still to be returned whole.
  if (Answer<void> sent = co_await settled(core.assistant->send(m.chat.id, std::move(m.turn))); !sent)
    co_return sent.error();
  co_return std::move(m.chat);
}

runtime::asio::awaitable<Answer<boost::json::object>> assistant_models(Core core, std::optional<std::string> chat_id) {
  if (!core.assistant) co_return no_runtime();
  co_return co_await settled(core.assistant->model_options(std::move(chat_id)));
}

runtime::asio::awaitable<Answer<void>> select_assistant_model(Core core, std::optional<std::string> chat_id,
                                                              std::string provider, std::string model_id) {
  if (!core.assistant) co_return no_runtime();
  Answer<void> chosen =
      co_await settled(core.assistant->select_model(std::move(chat_id), std::move(provider), std::move(model_id)));
  // Sent only when the choice was accepted; a refused choice changes nothing to announce.
  if (chosen) core.hub.send(ev::SettingsChanged{});
  co_return chosen;
}

}  // namespace quorvella_core::api
