#pragma once
// The Brief of a film as its panel and the context-file views see it: reading it (which may plan
// its first draft), saving, Undo, asking for a draft, and the film's context file itself:
// reading, saving, making one, attaching another file and taking over one without an owner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/api/core.hpp"
#include "core/context/file.hpp"
#include "core/context/versions.hpp"

namespace quorvella_core::api {

struct Brief {
  std::string text;
  // Of the file's bytes; none without a readable file. The page sends it back when it saves.
  std::optional<std::string> hash;
  bool editable = false;
  bool available = false;
  std::vector<context::BriefVersion> history;
  bool drafting = false;
};
// Keys "text", "hash", "editable", "available", "history", "drafting".
boost::json::value to_json(const Brief& b);

Answer<Brief> brief_of(const Core& core, std::string_view project_id);
// An empty, editable Brief without history whose film has library documents plans its first
// draft, and answers drafting.
Answer<Brief> get_brief(const Core& core, std::string_view project_id);
Answer<Brief> save_brief(const Core& core, std::string_view project_id, std::string_view text,
                         const std::optional<std::string>& loaded_hash);
Answer<Brief> undo_brief(const Core& core, std::string_view project_id);
Answer<void> draft_brief(const Core& core, std::string_view project_id);
Answer<std::string> ctx_path(const Core& core, std::string_view project_id);
// A new version by "you", with the rights of the save itself.
Answer<context::ContextFile> save_shared(const Core& core, std::string_view project_id, std::string_view text,
                                         const std::optional<std::string>& loaded_hash);

Answer<context::ContextFile> context_read(const Core& core, std::string_view project_id);
// A film only on this computer writes its file under the owner rule and records no version; a
// film in an account saves a version.
Answer<context::ContextFile> context_save(const Core& core, std::string_view project_id, std::string_view text,
                                          const std::optional<std::string>& loaded_hash);
Answer<context::ContextFile> context_create(const Core& core, std::string_view project_id, std::string_view text);
// Only a film only on this computer may attach another file.
Answer<context::ContextFile> context_set_path(const Core& core, std::string_view project_id, std::string_view path);
Answer<context::ContextFile> context_take_ownership(const Core& core, std::string_view project_id);

}  // namespace quorvella_core::api
