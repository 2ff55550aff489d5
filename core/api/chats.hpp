#pragma once
// The assistant's chats of a film and their turns: listing, starting, naming and branching the
// person's chats, reading their messages and work, sending, retrying and stopping a turn,
// carrying a refused library request into a development chat, the model choice, and undoing a
// change card. Chats are the person's own: another's answers as if it were not there.
// The reads and changes of chats are synchronous; the turns and the model are awaited.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/work.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// One message as the page gets it: "id", "role", "body" (the stored blocks, null when they
// don't parse), "created_at".
struct Message {
  std::string id;
  std::string role;
  boost::json::value body;
  std::string created_at;
};
boost::json::value to_json(const Message& m);

// A viewer gets their chats and nothing more; anyone else also starts the title jobs of
// unnamed chats that have an answer (none while a turn runs) and gets a first chat when they
// have none.
Answer<std::vector<repo::chats::Chat>> list_chats(const Core& core, std::string_view project_id);
// "chat", or "development" with Development access.
Answer<repo::chats::Chat> create_chat(const Core& core, std::string_view project_id, std::string_view kind);
Answer<repo::chats::Chat> rename_chat(const Core& core, std::string_view project_id, std::string_view chat_id,
                                      std::string_view title);
Answer<repo::chats::Chat> branch_chat(const Core& core, std::string_view project_id, std::string_view chat_id,
                                      std::string_view message_id);
// One snapshot each: the chat's owner is checked on the rows that are read.
Answer<std::vector<Message>> messages(const Core& core, std::string_view chat_id);
Answer<std::vector<repo::work::Turn>> chat_work(const Core& core, std::string_view chat_id);
// The chats with a turn running; never fails.
Answer<std::vector<std::string>> assistant_busy(const Core& core);
// Takes back what a change card changed in the library or the Brief (Development access).
Answer<void> undo_card(const Core& core, std::string_view project_id, std::string_view message_id);

// Absent lists are empty. Answers once the host took the turn; the reply comes as events.
runtime::asio::awaitable<Answer<void>> send_message(Core core, std::string chat_id, std::string text,
                                                    std::vector<std::string> uploads,
                                                    std::optional<std::string> batch_run,
                                                    std::optional<std::string> focus_image,
                                                    std::optional<std::vector<std::string>> images,
                                                    std::optional<std::vector<std::string>> files,
                                                    std::optional<std::string> screen,
                                                    std::optional<std::vector<assistant::runtime::VideoAsk>> videos);
runtime::asio::awaitable<Answer<void>> retry_turn(Core core, std::string chat_id);
// Returns once the stop is under way, before the turn has ended.
runtime::asio::awaitable<Answer<void>> interrupt(Core core, std::string chat_id);
// A new development chat asked to make the card's change; the card points at it ("moved_to").
// A refused send leaves both.
runtime::asio::awaitable<Answer<repo::chats::Chat>> continue_in_development(Core core, std::string project_id,
                                                                            std::string message_id);
runtime::asio::awaitable<Answer<boost::json::object>> assistant_models(Core core, std::optional<std::string> chat_id);
runtime::asio::awaitable<Answer<void>> select_assistant_model(Core core, std::optional<std::string> chat_id,
                                                              std::string provider, std::string model_id);

}  // namespace quorvella_core::api
