#pragma once
// The assistant's conversations about a film ("chats", rows of `conversations`) and their
// messages. Every chat belongs to the person who made it (the setting "user_id", or "local"):
// it is listed, found and searched only for that person, and its messages carry that person's id.
//
// A message's `seq` is one more than the highest of its chat, deleted rows included, computed
// inside the INSERT, so a number is never given twice in one chat. Its content is one JSON
// value; stored text that does not parse reads as null and never fails a read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
class Tx;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::chats {

// A chat as the page and the other modules see it; JSON keys in field order.
struct Chat {
  std::string id;
  std::string project_id;
  std::string kind;  // "chat" or "development"
  std::string title;
  std::optional<std::string> branched_from;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Chat&) const = default;
};

boost::json::value to_json(const Chat& c);

// One row of `conversations`, by column name.
Result<Chat> chat_row(const db::Row& row);

// One message as `get_message` reads it.
struct MessageOf {
  std::string chat_id;
  std::string role;
  boost::json::value content;
};

// One message of a chat's list.
struct Message {
  std::string id;
  std::string role;
  boost::json::value content;
  std::string created_at;
};

// One message found by `search_chats`; JSON keys in field order.
struct SearchHit {
  std::string chat;  // the chat's title
  std::string chat_id;
  std::string kind;
  std::string role;
  std::string text;  // the first 600 characters of the message's text
};

boost::json::value to_json(const SearchHit& h);

// A new empty chat of the current person; `kind` is "chat" or "development".
Result<Chat> create_chat(const db::Conn& c, std::string_view project_id, std::string_view kind);
// The person's chats of the film, making a first plain chat when there is none. The look and
// the making are one unit of work, so callers racing on a new film all answer the same chat.
Result<std::vector<Chat>> list_chats(const db::Conn& c, std::string_view project_id);
// The person's live chats of the film, most recently updated first.
Result<std::vector<Chat>> chats_of(const db::Conn& c, std::string_view project_id);
// A live chat of the current person; anything else is NotFound "That chat".
Result<Chat> get_chat(const db::Conn& c, std::string_view chat_id);
Result<Chat> chat_in_project(const db::Conn& c, std::string_view project_id, std::string_view chat_id);
// A person's name for the chat, white space squeezed; an empty one hands naming back.
Result<Chat> rename_chat(const db::Conn& c, std::string_view chat_id, std::string_view title);
// The naming job's title; false when it was blank or a person has named the chat.
Result<bool> set_auto_title(const db::Conn& c, std::string_view chat_id, std::string_view title);
// Chats with an assistant answer that neither the naming job nor a person has named.
Result<std::vector<std::string>> chats_needing_titles(const db::Conn& c, std::string_view project_id);
// The person's first naming message after the branch notice (if any) and the assistant's
// first answer after it ("" when none); none when no message of the person names the chat.
Result<std::optional<std::pair<std::string, std::string>>> first_exchange(const db::Conn& c,
                                                                          std::string_view chat_id);

// Appends a message in one unit of work, moves the chat's `updated_at` and gives an unnamed
// chat its provisional title from a person's message.
Result<std::string> add_message(const db::Conn& c, std::string_view chat_id, std::string_view role,
                                const boost::json::value& content);
// The bare insert, on the connection of a caller's unit of work; the chat is not checked.
Result<std::string> insert_message(const db::Connection& c, std::string_view chat_id, std::string_view role,
                                   const boost::json::value& content, std::string_view stamp);
// Titles the chat from a person's message while it has no title, unless the message's text is
// blank or an options card's answer ("Selected: ..."); other roles never name a chat.
Result<void> title_unnamed(const db::Connection& c, std::string_view chat_id, std::string_view role,
                           const boost::json::value& content);
// The first seven words, cut to 48 characters with "…".
std::string title_from(std::string_view text);

// None of these checks the chat's owner.
Result<MessageOf> get_message(const db::Conn& c, std::string_view message_id);
Result<void> set_message(const db::Conn& c, std::string_view message_id, const boost::json::value& content);
// Sets "undone": true in the message's content, which must be an object.
Result<void> mark_undone(const db::Tx& tx, std::string_view message_id);
// The chat's live messages in order.
Result<std::vector<Message>> messages(const db::Conn& c, std::string_view chat_id);

// A new chat of the person from a message of one of their chats: the history up to and with
// that message (renumbered from 1, stamps kept), the work recorded for it, a notice naming the
// source, and agent state that continues the model's conversation from the last answer's
// anchor. One unit of work on the writer, so nothing joins the source's history meanwhile; a
// message not of that chat is refused with nothing written. The source is not changed.
Result<Chat> branch_chat(const db::Conn& c, std::string_view source_chat_id, std::string_view message_id);

// The query (trimmed; its "%" and "_" keep their LIKE meaning) in the texts of the person's
// and the assistant's messages of the person's other chats of the film: at most 30 hits, most
// recently updated chats first.
Result<std::vector<SearchHit>> search_chats(const db::Conn& c, std::string_view project_id, std::string_view query,
                                            std::string_view current_chat_id);

// The content as stored: compact JSON, object keys in ascending order.
std::string content_text(const boost::json::value& content);
// Stored text back into a value; text that does not parse is null.
boost::json::value content_of(std::string_view text);

}  // namespace quorvella_core::repo::chats
