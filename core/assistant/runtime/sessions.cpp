// A chat's model session: opened when a turn needs it, reused while the provider, the model, the
// key and the host process stay, replaced otherwise; crashed turns reported and recovered.
#include <spdlog/spdlog.h>

#include <system_error>

#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/film/tool_capabilities/snapshot.hpp"
#include "core/files/agent.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/settings.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::object;
using boost::json::value;
using quorvella_core::runtime::spawn_blocking;

// Goes by the error code alone and discards the returned file type, so a path that cannot be
// examined, for instance for lack of permission, counts as missing too.
bool missing(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return static_cast<bool>(ec);
}

}  // namespace

// Works synchronously on the database, so coroutines here call it inside a blocking job. Any
// failing step returns early, before the notice is posted, so the user is told of a reset only
// once the stored session and the pending recoveries are cleared.
Result<void> AssistantRuntime::memory_reset(std::string_view chat_id) {
  BOOST_OUTCOME_TRY(auto chat, repo::chats::get_chat(s_->db, chat_id));
  BOOST_OUTCOME_TRY(repo::agent::set_agent_session(s_->db, chat_id, std::nullopt));
  // Each pass settles one pending crashed turn; the loop ends only when the query finds none.
  // Marking the turn recovered is what lets the next query move on.
  for (;;) {
    BOOST_OUTCOME_TRY(auto recovery, repo::agent::agent_recovery(s_->db, chat_id));
    if (!recovery) break;
    // Notes go back before the turn is marked. If restoring fails, the turn stays pending and a
    // later call can find it again.
    BOOST_OUTCOME_TRY(repo::agent::restore_agent_notes(s_->db, recovery->notes));
    BOOST_OUTCOME_TRY(repo::agent::mark_agent_recovered(s_->db, recovery->turn_id));
  }
  notice(chat.project_id, chat_id,
         object{{"kind", "memory_reset"},
                {"text", "Assistant memory was reset. The Brief is reloaded; earlier messages stay visible but the "
                         "assistant no longer remembers them."}});
  repo::settings::log_event(s_->db, chat.project_id, "resume_failed", std::nullopt, object{});
  return success();
}

// Yields the cached session if it still fits, otherwise opens a new one: settle the old session,
// report crashed turns, decide whether memory can be resumed, ask the host to open, save the
// session file, then cache. Database work goes to the blocking pool; those jobs capture locals by
// reference, which holds because the coroutine awaits each job before moving on.
asio::awaitable<Result<std::shared_ptr<Session>>> AssistantRuntime::session(std::string chat_id) {
  using namespace std::chrono_literals;
  auto& pool = s_->rt->blocking();
  // An error here returns before any session is touched.
  BOOST_OUTCOME_CO_TRY(co_await s_->host.wait_for_tools(chat_id, 3000ms));

  struct Read {
    repo::chats::Chat chat;
    repo::agent::AgentChat agent;
  };
  BOOST_OUTCOME_CO_TRY(auto read, co_await spawn_blocking(pool, [&]() -> Result<Read> {
    BOOST_OUTCOME_TRY(auto chat, repo::chats::get_chat(s_->db, chat_id));
    BOOST_OUTCOME_TRY(auto agent, repo::agent::agent_chat(s_->db, chat_id));
    return Read{std::move(chat), std::move(agent)};
  }));
  const std::string project = read.chat.project_id;
  BOOST_OUTCOME_CO_TRY(auto key, key_for(read.agent.provider_id, read.agent.model_id));
  // The session keeps only this hash, enough to notice that the key changed without storing the
  // key in it.
  const std::string key_hash = store::hash(key.reveal());

  // The order of these cases matters. A failed save or a different host generation discards the
  // session whatever its settings. A session with matching settings is returned even while busy;
  // busy only refuses a change. For example, going from model "a" to "b" is rejected during an
  // answer, but when idle the old session is disposed and a new one opened.
  if (std::shared_ptr<Session> old = session_of(chat_id)) {
    if (old->save_failed) {
      // Ending the generation affects more than this chat: on_host_exit drops every cached session
      // carrying the same generation and ends their running turns.
      co_await s_->host.terminate_generation(old->generation);
      co_await on_host_exit(old->generation);
    } else if (co_await s_->host.current_generation() != old->generation) {
      // The host that opened this session is no longer the current one. This closes a turn still
      // marked busy and removes the session, after which a new one is opened below.
      co_await on_host_exit(old->generation);
    } else if (old->provider == read.agent.provider_id && old->model == read.agent.model_id &&
               old->key_hash == key_hash) {
      co_return old;
    } else if (old->busy) {
      co_return Error::rejected("The assistant is answering. Press Stop before changing models.");
    } else {
      // The lease names this particular opening of the chat. If the host refuses the disposal, the
      // function returns with the old session still cached and registered.
      value dispose = object{{"chatId", chat_id}, {"lease", old->lease}};
      BOOST_OUTCOME_CO_TRY(co_await s_->host.request("dispose", std::move(dispose)));
      s_->host.unregister(chat_id);
      s_->sessions.locked()->erase(chat_id);
    }
  }

  struct Prepared {
    repo::agent::AgentChat agent;
    std::optional<repo::agent::AgentRecovery> recovery;
  };
  // Runs before the host is asked to open anything, so turns left open by an earlier crash are
  // closed and reported first, one notice and one log entry for each.
  BOOST_OUTCOME_CO_TRY(auto prepared, co_await spawn_blocking(pool, [&]() -> Result<Prepared> {
    BOOST_OUTCOME_TRY(auto crashed, repo::agent::crash_open_agent_turns_for_chat(s_->db, chat_id));
    for (const std::string& turn : crashed) {
      notice(project, chat_id,
             object{{"class", "crashed"},
                    {"detail", "The assistant outcome was not saved. Check any film actions before continuing."},
                    {"headline", "The assistant stopped unexpectedly"},
                    {"kind", "turn_error"},
                    {"retry", true}});
      repo::settings::log_event(s_->db, project, "agent_recovered", turn, object{});
    }
    repo::agent::AgentChat agent = read.agent;
    bool reset = false;
    // A saved session file takes precedence over a branch. With neither, an earlier assistant
    // message shows that there was a conversation whose memory cannot be resumed, so the user is
    // told. A chat holding only user messages starts fresh without a notice.
    if (agent.session_file) {
      reset = missing(*agent.session_file);
    } else if (agent.branch) {
      reset = missing(agent.branch->first);
    } else {
      BOOST_OUTCOME_TRY(auto messages, repo::chats::messages(s_->db, chat_id));
      for (const auto& m : messages) reset = reset || m.role == "assistant";
    }
    if (reset) {
      BOOST_OUTCOME_TRY(memory_reset(chat_id));
      // The reset cleared the stored session, so the copy in hand is stale and must be read again
      // before it is used to build the request.
      BOOST_OUTCOME_TRY(agent, repo::agent::agent_chat(s_->db, chat_id));
    }
    // Queried after the possible reset, which has already settled the pending recoveries;
    // otherwise a crashed turn is found here and recovered during opening.
    BOOST_OUTCOME_TRY(auto recovery, repo::agent::agent_recovery(s_->db, chat_id));
    return Prepared{std::move(agent), std::move(recovery)};
  }));

  const std::string lease = repo::new_uuid();
  BOOST_OUTCOME_CO_TRY(auto pdfs, co_await files::agent_pdfs_in_chat(s_->db, pool, project, chat_id));
  boost::json::array pdf_list;
  for (const auto& p : pdfs) pdf_list.push_back(object{{"filename", p.filename}, {"id", p.id}, {"path", p.path}});
  const repo::agent::AgentChat& agent = prepared.agent;
  object params{{"apiKey", key.reveal()},
                {"capabilities", film::tool_capabilities::to_json(film::tool_capabilities::snapshot())},
                {"chatId", chat_id},
                {"fork", agent.branch ? value(object{{"anchor", agent.branch->second}, {"sessionFile", agent.branch->first}})
                                      : value(nullptr)},
                {"lease", lease},
                {"modelId", agent.model_id},
                {"pdfs", std::move(pdf_list)},
                {"provider", agent.provider_id},
                {"root", s_->config.sessions_root.string()},
                {"sessionFile", agent.session_file ? value(*agent.session_file) : value(nullptr)}};
  // The key has three meanings: absent when there is nothing to recover, null when the crashed
  // turn had no earlier leaf, and a string when it had one.
  if (prepared.recovery) {
    params["recoverAnchor"] = prepared.recovery->pre_leaf ? value(*prepared.recovery->pre_leaf) : value(nullptr);
  }
  // Guards the retry below: only an open that tried to resume something can be repeated with empty
  // memory.
  const bool resuming = agent.session_file || agent.branch || prepared.recovery;

  BOOST_OUTCOME_CO_TRY(s_->host.register_chat(project, chat_id));
  // Sends a copy, because the retry edits and reuses params.
  value first = params;
  Result<value> opened = co_await s_->host.request("open", std::move(first));
  // The host could not resume the old session, so its memory is given up and the chat is opened
  // once more, empty. Any other error, or a second failure, falls through to the exit below.
  if (!opened && resuming && opened.error().is(Error::Kind::AgentSessionUnavailable)) {
    spdlog::warn("couldn't reopen agent session for {}: {}", chat_id, opened.error());
    s_->host.unregister(chat_id);
    BOOST_OUTCOME_CO_TRY(co_await spawn_blocking(pool, [&]() -> Result<void> {
      BOOST_OUTCOME_TRY(memory_reset(chat_id));
      BOOST_OUTCOME_TRY(auto again, repo::agent::agent_chat(s_->db, chat_id));
      (void)again;
      return success();
    }));
    params["sessionFile"] = nullptr;
    params["fork"] = nullptr;
    // Removed rather than set to null, since null would still announce a recovery.
    params.erase("recoverAnchor");
    // The reset has already restored the notes and marked the turn, so the saving step below must
    // not do it again.
    prepared.recovery.reset();
    BOOST_OUTCOME_CO_TRY(s_->host.register_chat(project, chat_id));
    value again = params;
    opened = co_await s_->host.request("open", std::move(again));
  }
  if (!opened) {
    s_->host.unregister(chat_id);
    co_return std::move(opened).error();
  }

  const object* reply = opened.value().if_object();
  const value* file = reply ? reply->if_contains("sessionFile") : nullptr;
  if (file == nullptr || !file->is_string()) {
    s_->host.unregister(chat_id);
    co_return Error::other("Agent session file missing");
  }
  const value* gen = reply->if_contains("hostGeneration");
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so a
  // generation of 7 arrives signed. Both forms are accepted and negatives refused.
  const bool gen_ok = gen && (gen->is_uint64() || (gen->is_int64() && gen->get_int64() >= 0));
  if (!gen_ok) {
    s_->host.unregister(chat_id);
    co_return Error::other("Agent host generation missing");
  }
  const std::uint64_t generation = gen->is_uint64() ? gen->get_uint64() : static_cast<std::uint64_t>(gen->get_int64());
  s_->host.bind_generation(chat_id, generation);
  const std::string session_file(file->get_string());
  // A crashed turn is marked recovered only after the host has opened the chat and the session
  // file is stored. If opening fails with an error other than an unavailable session, the turn
  // stays pending for the next attempt.
  BOOST_OUTCOME_CO_TRY(co_await spawn_blocking(pool, [&]() -> Result<void> {
    BOOST_OUTCOME_TRY(repo::agent::set_agent_session(s_->db, chat_id, session_file));
    if (prepared.recovery) {
      BOOST_OUTCOME_TRY(repo::agent::restore_agent_notes(s_->db, prepared.recovery->notes));
      BOOST_OUTCOME_TRY(repo::agent::mark_agent_recovered(s_->db, prepared.recovery->turn_id));
    }
    return success();
  }));

  auto made = std::make_shared<Session>();
  made->project_id = project;
  made->chat_id = chat_id;
  made->provider = agent.provider_id;
  made->model = agent.model_id;
  made->key_hash = key_hash;
  made->lease = lease;
  made->generation = generation;
  const value* anchor = reply->if_contains("anchor");
  if (anchor && anchor->is_string()) *made->leaf.locked() = std::string(anchor->get_string());
  // A missing or null anchor means that the session has no earlier position, so the coming turn
  // counts as its first.
  made->first_turn = !(anchor && !anchor->is_null());
  s_->sessions.locked()->insert_or_assign(chat_id, made);

  // Checked after the insertion on purpose. on_host_exit only sees sessions in the map, so an exit
  // handled between the open reply and the insertion would have missed this one and left a dead
  // session cached.
  if (co_await s_->host.current_generation() != generation) {
    co_await on_host_exit(generation);
    s_->host.unregister(chat_id);
    co_return Error::other("The agent host stopped while opening this chat. Try again.");
  }
  co_return made;
}

// Checks the choice against the host's list, disposes an idle session, then stores the choice. It
// becomes the default for later use in either case; without a chat, only the default changes.
asio::awaitable<Result<void>> AssistantRuntime::select_model(std::optional<std::string> chat, std::string provider,
                                                             std::string model) {
  value none = object{};
  BOOST_OUTCOME_CO_TRY(auto list, co_await s_->host.request("models", std::move(none)));
  bool known = false;
  if (const boost::json::array* entries = list.if_array()) {
    for (const value& e : *entries) {
      const object* o = e.if_object();
      if (!o) continue;
      const value* p = o->if_contains("provider");
      const value* models = o->if_contains("models");
      // Malformed entries are skipped instead of failing the whole list, and the search goes on
      // after a match, so a provider may appear in several entries.
      if (!p || !p->is_string() || p->get_string() != provider || !models || !models->is_array()) continue;
      for (const value& m : models->get_array()) {
        const object* mo = m.if_object();
        const value* id = mo ? mo->if_contains("id") : nullptr;
        known = known || (id && id->is_string() && id->get_string() == model);
      }
    }
  }
  if (!known) co_return Error::rejected("Choose a model from the assistant list");
  if (chat) {
    // A turn being started may not have a busy session yet, so this set is checked as well as the
    // busy flag.
    if (s_->sending.locked()->contains(*chat)) {
      co_return Error::rejected("The assistant is starting a turn. Wait for it to finish before changing models.");
    }
    if (std::shared_ptr<Session> s = session_of(*chat)) {
      if (s->busy) co_return Error::rejected("The assistant is answering. Press Stop before changing models.");
      value dispose = object{{"chatId", *chat}, {"lease", s->lease}};
      // If disposal fails, nothing is stored and the chat keeps its model. After success, the next
      // call to session() opens with the new one.
      BOOST_OUTCOME_CO_TRY(co_await s_->host.request("dispose", std::move(dispose)));
      s_->host.unregister(*chat);
      s_->sessions.locked()->erase(*chat);
    }
  }
  co_return co_await quorvella_core::runtime::spawn_blocking(s_->rt->blocking(), [&]() -> Result<void> {
    if (chat) {
      BOOST_OUTCOME_TRY(repo::agent::set_agent_model(s_->db, *chat, provider, model));
    }
    BOOST_OUTCOME_TRY(repo::settings::set_setting(s_->db, "agent_default_provider", provider));
    BOOST_OUTCOME_TRY(repo::settings::set_setting(s_->db, "agent_default_model", model));
    return success();
  });
}

}  // namespace quorvella_core::assistant::runtime
