#pragma once
// A core on a benchmark's database, registered as the shell registers it, and the page's
// dispatcher over it: what the command benchmarks call through.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "app/commands/command.hpp"
#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "core/api/core.hpp"
#include "core/hub/hub.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "core/variants/pool.hpp"

namespace quorvella_bench {

class PageCore {
 public:
  PageCore(quorvella_core::db::Db db, const std::filesystem::path& films, quorvella_app::commands::Services services = {})
      : core(std::make_shared<quorvella_core::api::Core>(quorvella_core::api::Core{
            db, quorvella_core::hub::Hub(),
            quorvella_core::runs::Runner(db, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), nullptr, films,
            quorvella_core::variants::start(db, 0), false, nullptr, nullptr, &rt})),
        dispatcher(rt, [this] { return &state; }, std::move(services)) {
    // The handles only point at what this object owns.
    state.manage(std::make_shared<quorvella_app::Core>(
        quorvella_app::Core{std::make_shared<quorvella_core::hub::Hub>(core->hub), core,
                            std::shared_ptr<quorvella_core::runtime::Runtime>(std::shared_ptr<void>(), &rt)}));
  }

  // One call as the bridge makes it, waited for: whether it succeeded, and its JSON text or
  // sentence.
  std::pair<bool, std::string> call(std::string_view name, const boost::json::value& args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    dispatcher.invoke(name, args, quorvella_app::platform::PageCallback([promise](bool ok, std::string text) {
                        promise->set_value({ok, std::move(text)});
                      }));
    return future.get();
  }

  quorvella_core::runtime::Runtime rt;  // first: the core's runner and the dispatcher run on it
  std::shared_ptr<quorvella_core::api::Core> core;
  quorvella_app::platform::State state;
  quorvella_app::commands::Dispatcher dispatcher;
};

}  // namespace quorvella_bench
