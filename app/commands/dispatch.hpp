#pragma once
// The page's commands behind the shell's bridge: a call is matched in the table and started as a
// task of its own on the run-time, or, a blocking body with its core, as a job of its own on the
// blocking pool; the dispatcher returns at once. Every call is answered once.

#include <functional>
#include <memory>

#include "app/commands/command.hpp"
#include "app/commands/table.hpp"
#include "app/platform/dispatcher.hpp"
#include "app/platform/state.hpp"

namespace quorvella_app::commands {

class Dispatcher final : public platform::Dispatcher {
 public:
  // `state` is asked on every call (none before the shell exists) for the shared objects. The
  // run-time must outlive every call's task.
  Dispatcher(quorvella_core::runtime::Runtime& runtime, std::function<platform::State*()> state, Services services,
             const Table& table = Table::page());

  void invoke(std::string_view command, const boost::json::value& args, platform::PageCallback answer) override;
  void invoke_bytes(std::string_view command, const platform::Headers& headers, platform::Bytes body,
                    platform::PageCallback answer) override;
  // Either payload, as the two above hand it on.
  void call(std::string_view command, Payload payload, platform::PageCallback answer);

  struct Context;

 private:
  std::shared_ptr<const Context> context_;
};

// "Command {} not found".
std::string not_found(std::string_view command);

}  // namespace quorvella_app::commands
