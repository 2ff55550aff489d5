#pragma once
// The page's commands as far as this program answers them: the home screen's reads and the
// start-up commands. The rest answer that they aren't available; none works before `Core`.

#include <functional>
#include <memory>

#include "app/platform/dispatcher.hpp"
#include "app/platform/state.hpp"
#include "core/api/core.hpp"

namespace quorvella_app::commands {

inline constexpr std::string_view not_ready = "The program isn't ready yet.";
inline constexpr std::string_view not_available = "That isn't available in this version yet.";

class StartDispatcher final : public platform::Dispatcher {
 public:
  // `state` is asked on every command (none before the shell exists) for the registered `Core`;
  // the database work runs on its run-time's blocking pool. `exit` ends the run for "flushed".
  StartDispatcher(std::function<platform::State*()> state, std::function<void(int)> exit);

  void invoke(std::string_view command, const boost::json::object& args, platform::Answer answer) override;
  void invoke_bytes(std::string_view command, const platform::Headers& headers, std::string body,
                    platform::Answer answer) override;

 private:
  std::function<platform::State*()> state_;
  std::function<void(int)> exit_;
};

}  // namespace quorvella_app::commands
