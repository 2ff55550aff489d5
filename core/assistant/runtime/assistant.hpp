#pragma once
// What the façade and the shell ask of the assistant runtime. The runtime implements it; tests
// record it.

#include <optional>
#include <string_view>

#include "base/secret.hpp"

namespace quorvella_core::assistant::runtime {

class Assistant {
 public:
  virtual ~Assistant() = default;
  // Disposes every open model session of the film's chats. Never fails.
  virtual void stop_project(std::string_view project_id) = 0;
  // Queues an operator note for the chat, read at its next turn. Never fails.
  virtual void add_note(std::string_view chat_id, std::string_view text) = 0;
  // Plans a draft of the film's Brief from its library documents and returns at once; a newer
  // plan for the film overtakes an older one. False when no draft will be made.
  virtual bool schedule_brief(std::string_view project_id) = 0;
  // Whether a Brief draft runs for the film now.
  virtual bool brief_drafting(std::string_view project_id) const = 0;
  // Installs the provider's key, or with none removes it; either ends the keyring's refusal of
  // that provider's entry at start. Never fails.
  virtual void set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) = 0;
  // Stops every session and asks the host to end, and returns at once; the program is quitting.
  virtual void shutdown_all() = 0;

 protected:
  Assistant() = default;
};

}  // namespace quorvella_core::assistant::runtime
