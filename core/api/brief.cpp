/*
 * Answers for a film's Brief and for the context file behind it. brief_of gathers the file, its
 * history and the drafting flag into one Brief, while the context_ calls answer with the file
 * alone. A call that writes asks may_edit first, except save_shared, which leaves that to its
 * callers. Once a version is saved or undone, ProjectContextChanged goes out before the answer is
 * built. The context_ writes split on in_account: a film with a role keeps its Brief as versions,
 * one without has its file written at the path in its record.
 */
#include "core/api/brief.hpp"

#include <filesystem>
#include <utility>

#include <boost/json.hpp>

#include "core/api/frame.hpp"
#include "core/common/text.hpp"
#include "core/context/follow.hpp"
#include "core/db/db.hpp"
#include "core/files/documents.hpp"
#include "core/repo/projects.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;

boost::json::value to_json(const Brief& b) {
  boost::json::array history;
  for (const auto& v : b.history) history.push_back(context::to_json(v));
  boost::json::object out;
  out.emplace("text", b.text);
  // Without a hash the key is still written, as null, so the page finds the same six keys in each
  // answer.
  out.emplace("hash", b.hash ? boost::json::value(*b.hash) : boost::json::value(nullptr));
  out.emplace("editable", b.editable);
  out.emplace("available", b.available);
  out.emplace("history", std::move(history));
  out.emplace("drafting", b.drafting);
  return out;
}

namespace {

// A text of nothing but whitespace counts as no Brief, so "  " may still be drafted over or
// created anew.
bool blank(std::string_view text) { return common::text::trim(text).empty(); }

void context_changed(const Core& core, std::string_view project_id) {
  core.hub.send(ev::ProjectContextChanged{std::string(project_id)});
}

// Without an assistant nothing can be drafting, so the answer is false rather than a failure.
bool drafting(const Core& core, std::string_view project_id) {
  return core.assistant && core.assistant->brief_drafting(project_id);
}

// Whether a draft will be made.
bool plan_draft(const Core& core, std::string_view project_id) {
  return core.assistant && core.assistant->schedule_brief(project_id);
}

// Whether the film is in an account: it has a role.
Answer<bool> in_account(const Core& core, std::string_view project_id) {
  // The reader is borrowed for this one expression, not for the rest of the caller's work.
  BOOST_OUTCOME_TRY(auto role, answer(sharing::role(*core.db.read(), project_id)));
  return role.has_value();
}

}  // namespace

Answer<Brief> brief_of(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Brief> {
    // Following comes before the record and the file are read, so whatever it changes in either is
    // already in this answer. No result of it is looked at here.
    context::follow_quietly(core.db, project_id);
    BOOST_OUTCOME_TRY(auto film, answer(repo::projects::get_project(core.db, project_id)));
    BOOST_OUTCOME_TRY(auto file, answer(context::read_for(core.db, project_id, film.context_path)));
    BOOST_OUTCOME_TRY(auto history, answer(context::brief_history(core.db, project_id)));
    Brief out;
    out.text = std::move(file.text);
    out.hash = std::move(file.hash);
    out.available = file.available;
    // A file that can't be reached is not editable, whatever its own flag says. get_brief leans on
    // this: an unavailable file gives an empty text, and must not set off a draft.
    out.editable = file.available && file.editable;
    out.history = std::move(history);
    out.drafting = drafting(core, project_id);
    return out;
  });
}

Answer<Brief> get_brief(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Brief> {
    BOOST_OUTCOME_TRY(auto brief, brief_of(core, project_id));
    // One failed condition is enough to leave the Brief alone. History matters as much as text: a
    // Brief someone wrote and then emptied has blank text but one or more versions, and stays
    // empty instead of being drafted again.
    if (!blank(brief.text) || !brief.history.empty() || brief.drafting || !brief.editable) return brief;
    BOOST_OUTCOME_TRY(auto library, answer(files::list(core.db, project_id)));
    if (library.empty()) return brief;
    const bool planned_draft = plan_draft(core, project_id);
    // Read again after planning, because the first reading was taken before the draft was
    // scheduled.
    BOOST_OUTCOME_TRY(auto planned, brief_of(core, project_id));
    // The task may not have said it runs yet.
    if (planned_draft) planned.drafting = true;
    return planned;
  });
}

Answer<Brief> save_brief(const Core& core, std::string_view project_id, std::string_view text,
                         const std::optional<std::string>& loaded_hash) {
  return guarded([&]() -> Answer<Brief> {
    // The right to edit is settled before anything is written, so a refusal leaves file, history
    // and page as they were.
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(
        answer(context::save_brief_version(core.db, project_id, text, sync::you, std::nullopt, loaded_hash)));
    // Sent only once the version is saved, and before the Brief is read back: if that reading
    // fails, the caller gets the failure, but the save stands and the page has been told.
    context_changed(core, project_id);
    return brief_of(core, project_id);
  });
}

Answer<Brief> undo_brief(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<Brief> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(answer(context::undo_brief(core.db, project_id)));
    context_changed(core, project_id);
    return brief_of(core, project_id);
  });
}

Answer<void> draft_brief(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<void> {
    // Drafting asks for Development access, where saving and undoing ask for the right to edit.
    BOOST_OUTCOME_TRY(require_dev(core, project_id));
    BOOST_OUTCOME_TRY(auto library, answer(files::list(core.db, project_id)));
    if (library.empty()) return Sentence{"Add the script or treatment to Files first"};
    // False covers two cases, no assistant at all and an assistant that declines the film. Success
    // means the draft is scheduled, not that its text is there.
    if (!plan_draft(core, project_id)) return Sentence{sentence_for(Error::other("brief: nothing here drafts the Brief"))};
    return quorvella_base::outcome::success();
  });
}

Answer<std::string> ctx_path(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(auto film, answer(repo::projects::get_project(core.db, project_id)));
    return std::move(film.context_path);
  });
}

// Does not check the right to edit itself; context_save and context_create do so before they come
// here. A new caller has to do the same.
Answer<context::ContextFile> save_shared(const Core& core, std::string_view project_id, std::string_view text,
                                         const std::optional<std::string>& loaded_hash) {
  return guarded([&]() -> Answer<context::ContextFile> {
    BOOST_OUTCOME_TRY(auto saved, answer(context::save_brief_version(core.db, project_id, text, sync::you, std::nullopt,
                                                                     loaded_hash)));
    context_changed(core, project_id);
    // Only the file half of what the save gives back is answered.
    return std::move(saved.first);
  });
}

Answer<context::ContextFile> context_read(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<context::ContextFile> {
    // Has to come before ctx_path: the path is taken from the film's record as following leaves
    // it.
    context::follow_quietly(core.db, project_id);
    BOOST_OUTCOME_TRY(auto path, ctx_path(core, project_id));
    return answer(context::read_for(core.db, project_id, path));
  });
}

Answer<context::ContextFile> context_save(const Core& core, std::string_view project_id, std::string_view text,
                                          const std::optional<std::string>& loaded_hash) {
  return guarded([&]() -> Answer<context::ContextFile> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(bool account, in_account(core, project_id));
    // Leaves before the lock below is taken; that lock is for the direct file write of a film
    // without a role.
    if (account) return save_shared(core, project_id, text, loaded_hash);
    BOOST_OUTCOME_TRY(auto path, ctx_path(core, project_id));
    // Two saves with the same loaded hash: the second must see the first's file, not pass the
    // same check before either writes.
    auto held = context::BRIEF.locked();
    BOOST_OUTCOME_TRY(answer(context::write_checked(core.db, path, text, loaded_hash, true)));
    // The lock is held until this returns, so the file read back can't already be that of another
    // save waiting for it.
    return answer(context::read(core.db, path));
  });
}

Answer<context::ContextFile> context_create(const Core& core, std::string_view project_id, std::string_view text) {
  return guarded([&]() -> Answer<context::ContextFile> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(bool account, in_account(core, project_id));
    if (account) {
      // brief_of rather than get_brief, since looking whether a Brief exists must not schedule a
      // draft that would then compete with the text being created.
      BOOST_OUTCOME_TRY(auto brief, brief_of(core, project_id));
      if (!blank(brief.text)) return Sentence{"This film already has a Brief"};
      // No hash is passed, as the caller has not loaded a Brief to compare against.
      return save_shared(core, project_id, text, std::nullopt);
    }
    BOOST_OUTCOME_TRY(auto path, ctx_path(core, project_id));
    return answer(context::create(core.db, path, text));
  });
}

Answer<context::ContextFile> context_set_path(const Core& core, std::string_view project_id, std::string_view path) {
  return guarded([&]() -> Answer<context::ContextFile> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(bool account, in_account(core, project_id));
    if (account) return Sentence{"This film's Brief stays with the film"};
    // The record keeps a full path: a relative one would be read and written against the
    // program's working folder.
    if (!std::filesystem::path(std::string(path)).is_absolute()) return Sentence{"Choose a file on this computer"};
    // The hash the assistant was last given belongs to the old file.
    BOOST_OUTCOME_TRY(answer(core.db.conn()->execute(
        "UPDATE projects SET context_path = ?2, context_hash = NULL WHERE id = ?1", project_id, path)));
    // The record already names the new file here, so a failure to read it is answered without
    // undoing the attachment.
    return answer(context::read(core.db, std::filesystem::path(std::string(path))));
  });
}

Answer<context::ContextFile> context_take_ownership(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<context::ContextFile> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(bool account, in_account(core, project_id));
    // Such a film keeps its Brief as versions, so there is no file to take over and the call is a
    // plain read.
    if (account) return context_read(core, project_id);
    BOOST_OUTCOME_TRY(auto path, ctx_path(core, project_id));
    return answer(context::take_ownership(core.db, path));
  });
}

}  // namespace quorvella_core::api
