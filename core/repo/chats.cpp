/*
 * Stores a person's chats and their messages, and settles what each chat is called. Message
 * content goes in as JSON text through `content_text` and comes back through `content_of`, so what
 * a reader gets is the parsed value. Chat lookups and search filter by the current user, while the
 * functions that take a message id, and `messages`, go by id alone. A title's origin sits in
 * `title_kind`: empty, then 'words' from a first message, 'ai' from the naming job, or 'user' from
 * a person, and the later updates test it or the empty title before they overwrite. Lookups read
 * the live_ views; updates and inserts go to the tables.
 */
#include "core/repo/chats.hpp"

#include <boost/describe/class.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "base/unicode.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/text.hpp"

namespace quorvella_core::repo::chats {

namespace json = quorvella_base::json;

// Boost.Describe knows only the members named in this list, so a field added to `Chat` needs an
// entry here, and a read in `chat_row`, before it can be filled and shown.
BOOST_DESCRIBE_STRUCT(Chat, (), (id, project_id, kind, title, branched_from, created_at, updated_at))
BOOST_DESCRIBE_STRUCT(SearchHit, (), (chat, chat_id, kind, role, text))

boost::json::value to_json(const Chat& c) { return json::to_value(c); }
boost::json::value to_json(const SearchHit& h) { return json::to_value(h); }

namespace {

// An options card's answer: the page sends the picked choice as "Selected: ...".
constexpr std::string_view selected = "Selected: ";

// The first `n` scalar values of the text.
std::string_view prefix(std::string_view s, std::size_t n) {
  // Steps over whole scalar values, because a cut at a byte count could split a multi-byte
  // character. A text shorter than `n` comes back whole. The result is a view into `s`, so it must
  // be copied if it has to outlive `s`.
  std::size_t at = 0;
  for (std::size_t k = 0; k < n && at < s.size(); ++k) at += quorvella_base::unicode::scalar_at(s, at).length;
  return s.substr(0, at);
}

// The content's `text` member when it is a string.
const boost::json::string* text_member(const boost::json::value& content) {
  // Null covers three cases alike: content that is no object, an object without the key, and a
  // `text` of another type. A non-null result points into `content` and is usable only while that
  // value lives.
  const auto* obj = content.if_object();
  if (obj == nullptr) return nullptr;
  const auto* v = obj->if_contains("text");
  return v == nullptr ? nullptr : v->if_string();
}

// A person's text that may name a chat: not blank, and not an options card's answer.
const boost::json::string* naming_text(const boost::json::value& content) {
  const auto* t = text_member(content);
  if (t == nullptr) return nullptr;
  const std::string_view s(*t);
  // The prefix is matched on the untrimmed text, with its case and its trailing space: "Selected:
  // blue" names nothing, while "Selected:blue" counts as ordinary words.
  if (text::trim(s).empty() || s.starts_with(selected)) return nullptr;
  return t;
}

// Works on the connection the caller already holds, so inside a unit of work the user is read
// there too.
Result<std::string> person(const db::Connection& c) { return settings::current_user(c); }

}  // namespace

std::string content_text(const boost::json::value& content) { return json::sorted(content); }

// A null answer is ambiguous: the stored text was either the JSON value null or something that did
// not parse. Callers that write the value back must allow for that, as `mark_undone` does.
boost::json::value content_of(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return nullptr;
  return std::move(v).value();
}

// Reads by column name, so the queries here can use SELECT * whatever the column order. The first
// column that fails to read ends the conversion with its error.
Result<Chat> chat_row(const db::Row& row) {
  Chat c;
  BOOST_OUTCOME_TRY(c.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(c.project_id, row.get<std::string>("project_id"));
  BOOST_OUTCOME_TRY(c.kind, row.get<std::string>("kind"));
  BOOST_OUTCOME_TRY(c.title, row.get<std::string>("title"));
  BOOST_OUTCOME_TRY(c.branched_from, row.get<std::optional<std::string>>("branched_from"));
  BOOST_OUTCOME_TRY(c.created_at, row.get<std::string>("created_at"));
  BOOST_OUTCOME_TRY(c.updated_at, row.get<std::string>("updated_at"));
  return c;
}

Result<Chat> create_chat(const db::Conn& c, std::string_view project_id, std::string_view kind) {
  if (kind != "chat" && kind != "development") return Error::rejected("A chat is a chat or a development chat");
  // Run for its error alone: a project that can't be fetched ends the call before any row is
  // written.
  BOOST_OUTCOME_TRY(projects::get_project(c, project_id));
  const std::string id = new_id("conv");
  const std::string now = db::now();
  {
    // The handle lives only in this block, so it is gone before `get_chat` takes its own below.
    auto w = c.conn();
    BOOST_OUTCOME_TRY(auto user, person(*w));
    BOOST_OUTCOME_TRY(w->execute(
        "INSERT INTO conversations (id, project_id, kind, title, created_at, updated_at, user_id) "
        "VALUES (?1,?2,?3,'',?4,?4,?5)",
        id, project_id, kind, now, user));
  }
  return get_chat(c, id);
}

Result<std::vector<Chat>> list_chats(const db::Conn& c, std::string_view project_id) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<Chat>> {
    // Both calls get `tx`, not `c`; with `c` the look and the insert would no longer be tied to
    // this unit of work.
    BOOST_OUTCOME_TRY(auto found, chats_of(tx, project_id));
    if (!found.empty()) return found;
    BOOST_OUTCOME_TRY(auto made, create_chat(tx, project_id, "chat"));
    return std::vector<Chat>{std::move(made)};
  });
}

Result<std::vector<Chat>> chats_of(const db::Conn& c, std::string_view project_id) {
  auto r = c.read();
  BOOST_OUTCOME_TRY(auto user, person(*r));
  return read::all(*r,
                   "SELECT * FROM live_conversations WHERE project_id = ?1 AND user_id = ?2 "
                   "ORDER BY updated_at DESC, created_at DESC",
                   chat_row, project_id, user);
}

Result<Chat> get_chat(const db::Conn& c, std::string_view chat_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto user, person(*w));
  BOOST_OUTCOME_TRY(auto found, read::one(*w, "SELECT * FROM live_conversations WHERE id = ?1 AND user_id = ?2",
                                          chat_row, chat_id, user));
  if (!found) return Error::not_found("That chat");
  return std::move(*found);
}

Result<Chat> chat_in_project(const db::Conn& c, std::string_view project_id, std::string_view chat_id) {
  // Ownership is settled first, so another person's chat answers not found and never reaches the
  // message about projects.
  BOOST_OUTCOME_TRY(auto chat, get_chat(c, chat_id));
  if (chat.project_id != project_id) return Error::rejected("That chat belongs to another project");
  return chat;
}

Result<Chat> rename_chat(const db::Conn& c, std::string_view chat_id, std::string_view title) {
  const std::string name = text::squeeze(title);
  if (text::length(name) > 80) return Error::rejected("Chat names are at most 80 characters");
  // An emptied name resets `title_kind` to '' as well. The chat then counts as unnamed again: the
  // next naming message can title it, and `set_auto_title` is no longer held off by 'user'.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "UPDATE conversations SET title = ?2, title_kind = CASE WHEN ?2 = '' THEN '' ELSE 'user' END WHERE id = ?1",
      chat_id, name));
  return get_chat(c, chat_id);
}

Result<bool> set_auto_title(const db::Conn& c, std::string_view chat_id, std::string_view title) {
  const std::string name = text::squeeze(title);
  if (name.empty()) return false;
  // The test for a person's name is part of the UPDATE, so no rename can slip in between a check
  // and the write. The count is also 0, and the answer false, when no chat has this id.
  BOOST_OUTCOME_TRY(int changed,
                    c.conn()->execute(
                        "UPDATE conversations SET title = ?2, title_kind = 'ai' WHERE id = ?1 AND title_kind != 'user'",
                        chat_id, name));
  return changed > 0;
}

Result<std::vector<std::string>> chats_needing_titles(const db::Conn& c, std::string_view project_id) {
  auto r = c.read();
  BOOST_OUTCOME_TRY(auto user, person(*r));
  // 'words' is included because a title cut from the first message is only provisional; 'ai' and
  // 'user' titles are settled.
  return runs::first_texts(
      *r,
      "SELECT c.id FROM live_conversations c WHERE c.project_id = ?1 AND c.user_id = ?2 AND c.title_kind IN ('', "
      "'words') AND EXISTS (SELECT 1 FROM live_messages m WHERE m.conversation_id = c.id AND m.role = 'assistant')",
      project_id, user);
}

Result<std::optional<std::pair<std::string, std::string>>> first_exchange(const db::Conn& c,
                                                                          std::string_view chat_id) {
  using Exchange = std::pair<std::string, std::string>;
  BOOST_OUTCOME_TRY(auto all, messages(c, chat_id));
  // With user "Old", the branch notice, user "Selected: Red", user "New idea" and assistant
  // "Sure", the search starts after the notice, passes over the card's answer and gives "New idea"
  // with "Sure". Without a notice it starts at the first message.
  auto from = all.begin();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->role != "notice" || !it->content.is_object()) continue;
    const auto* kind = it->content.get_object().if_contains("kind");
    if (kind != nullptr && kind->is_string() && kind->get_string() == "branched") {
      from = it + 1;
      break;
    }
  }
  for (auto it = from; it != all.end(); ++it) {
    if (it->role != "user") continue;
    const auto* said = naming_text(it->content);
    if (said == nullptr) continue;
    Exchange out{std::string(*said), ""};
    for (auto a = it + 1; a != all.end(); ++a) {
      if (a->role != "assistant") continue;
      // The break below is outside this test, so the first assistant message decides even when it
      // has no text: the answer is then "", not a later message's words.
      if (const auto* t = text_member(a->content)) out.second = std::string(*t);
      break;
    }
    return std::optional<Exchange>(std::move(out));
  }
  return std::optional<Exchange>{};
}

Result<std::string> insert_message(const db::Connection& c, std::string_view chat_id, std::string_view role,
                                   const boost::json::value& content, std::string_view stamp) {
  const std::string id = new_id("msg");
  // The highest `seq` is taken over deleted rows too: if message 7 was deleted and was the last,
  // the next is still 8. COALESCE gives an empty chat 1. The message's user is copied from the
  // chat's row, not from the current setting.
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)\n"
      "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM messages /*all*/ WHERE conversation_id = ?2), ?2, ?3, ?4, "
      "?5,\n"
      "(SELECT user_id FROM conversations /*all*/ WHERE id = ?2))",
      id, chat_id, role, content_text(content), stamp));
  return id;
}

Result<void> title_unnamed(const db::Connection& c, std::string_view chat_id, std::string_view role,
                           const boost::json::value& content) {
  if (role != "user") return success();
  const auto* said = naming_text(content);
  if (said == nullptr) return success();
  // Only an empty title is filled, so later messages leave it alone. Marking it 'words' keeps the
  // chat open to the naming job.
  BOOST_OUTCOME_TRY(c.execute("UPDATE conversations SET title = ?2, title_kind = 'words' WHERE id = ?1 AND title = ''",
                              chat_id, title_from(*said)));
  return success();
}

Result<std::string> add_message(const db::Conn& c, std::string_view chat_id, std::string_view role,
                                const boost::json::value& content) {
  return c.atomic([&](db::Tx& tx) -> Result<std::string> {
    const auto& w = tx.connection();
    // One stamp serves both the message and the chat, so `updated_at` equals the new message's
    // `created_at`.
    const std::string now = db::now();
    BOOST_OUTCOME_TRY(auto id, insert_message(w, chat_id, role, content, now));
    BOOST_OUTCOME_TRY(w.execute("UPDATE conversations SET updated_at = ?2 WHERE id = ?1", chat_id, now));
    BOOST_OUTCOME_TRY(title_unnamed(w, chat_id, role, content));
    return id;
  });
}

std::string title_from(std::string_view text) {
  const std::string words = text::squeeze(text);
  std::size_t end = 0;
  for (int n = 0; n < 7 && end < words.size(); ++n) {
    // From the second round on, the search starts one past the last gap, or it would find the same
    // space again. For "a b c", `end` goes 1, 3, then 5, the full size, which stops the loop
    // before seven words.
    const std::size_t gap = words.find(' ', end + (n > 0 ? 1 : 0));
    end = gap == std::string::npos ? words.size() : gap;
  }
  std::string title = words.substr(0, end);
  if (text::length(title) > 48) {
    // 47 characters plus the "…" make exactly 48; a title of 48 is kept whole.
    title = std::string(prefix(title, 47));
    title += "…";
  }
  return title;
}

Result<MessageOf> get_message(const db::Conn& c, std::string_view message_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto found, read::one(
                                    *w, "SELECT conversation_id, role, blocks_json FROM live_messages WHERE id = ?1",
                                    [](const db::Row& row) -> Result<MessageOf> {
                                      MessageOf m;
                                      BOOST_OUTCOME_TRY(m.chat_id, row.get<std::string>(0));
                                      BOOST_OUTCOME_TRY(m.role, row.get<std::string>(1));
                                      BOOST_OUTCOME_TRY(auto text, row.get<std::string>(2));
                                      m.content = content_of(text);
                                      return m;
                                    },
                                    message_id));
  if (!found) return Error::not_found("That message");
  return std::move(*found);
}

Result<void> set_message(const db::Conn& c, std::string_view message_id, const boost::json::value& content) {
  // Replaces the whole content and leaves the chat's `updated_at` as it was. The row count is not
  // looked at, so an unknown id also answers success.
  BOOST_OUTCOME_TRY(
      c.conn()->execute("UPDATE messages SET blocks_json = ?2 WHERE id = ?1", message_id, content_text(content)));
  return success();
}

Result<void> mark_undone(const db::Tx& tx, std::string_view message_id) {
  // Taking a `Tx` keeps this read and the write below in one unit of work; the whole content is
  // written back, so a change made in between would be lost.
  BOOST_OUTCOME_TRY(auto m, get_message(tx, message_id));
  // Anything but an object would lose its stored text to the mark.
  if (!m.content.is_object()) return Error::invalid_state("That change card can't be marked undone");
  m.content.get_object()["undone"] = true;
  return set_message(tx, message_id, m.content);
}

Result<std::vector<Message>> messages(const db::Conn& c, std::string_view chat_id) {
  return read::all(
      *c.read(), "SELECT id, role, blocks_json, created_at FROM live_messages WHERE conversation_id = ?1 ORDER BY seq",
      [](const db::Row& row) -> Result<Message> {
        Message m;
        BOOST_OUTCOME_TRY(m.id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(m.role, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto text, row.get<std::string>(2));
        m.content = content_of(text);
        BOOST_OUTCOME_TRY(m.created_at, row.get<std::string>(3));
        return m;
      },
      chat_id);
}

Result<std::vector<SearchHit>> search_chats(const db::Conn& c, std::string_view project_id, std::string_view query,
                                            std::string_view current_chat_id) {
  const std::string_view q = text::trim(query);
  // A blank query stops here because its pattern would be "%%", which matches every text.
  if (q.empty()) return std::vector<SearchHit>{};
  // Bound as ?3, with the user as ?4, so the argument order at the end of the call matters. The
  // limit of 30 counts messages, not chats: one recent chat with 30 matches fills the whole
  // answer.
  const std::string pattern = "%" + std::string(q) + "%";
  auto r = c.read();
  BOOST_OUTCOME_TRY(auto user, person(*r));
  // json_extract fails the whole statement on one malformed content; such a message has no text.
  return read::all(
      *r,
      "SELECT c.id, c.title, c.kind, m.role,\n"
      "CASE WHEN json_valid(m.blocks_json) THEN json_extract(m.blocks_json, '$.text') END AS text\n"
      "FROM live_messages m JOIN live_conversations c ON c.id = m.conversation_id\n"
      "WHERE c.project_id = ?1 AND c.user_id = ?4 AND c.id != ?2 AND m.role IN ('user','assistant') AND\n"
      "CASE WHEN json_valid(m.blocks_json) THEN json_extract(m.blocks_json, '$.text') END LIKE ?3\n"
      "ORDER BY c.updated_at DESC, m.seq LIMIT 30",
      [](const db::Row& row) -> Result<SearchHit> {
        SearchHit h;
        BOOST_OUTCOME_TRY(h.chat_id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(h.chat, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(h.kind, row.get<std::string>(2));
        BOOST_OUTCOME_TRY(h.role, row.get<std::string>(3));
        // A `text` that is a number matches as its digits but is no text to show.
        if (row.holds(4, db::Row::Type::text)) h.text = std::string(prefix(row.text(4), 600));
        return h;
      },
      project_id, current_chat_id, pattern, user);
}

}  // namespace quorvella_core::repo::chats
