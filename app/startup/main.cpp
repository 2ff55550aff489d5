/*
 * Runs the program from its first log line to its exit status. `main` claims the data folder or,
 * when another copy holds it, returns 0; then it starts the listener, fills the shell's
 * configuration with callbacks, has `wire` wrap them for quitting, and runs the loop. `set_up`,
 * reached through that configuration, builds the engines and registers them in the shell's State.
 * Callbacks find the shell through one atomic pointer, null until the shell is built and again
 * after the loop. A failure met early travels as text until `set_up` can show it.
 */
#include "app/startup/main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/dispatch.hpp"
#include "app/hz120.hpp"
#include "app/platform/opener.hpp"
#include "app/platform/trash.hpp"
#include "app/startup/core.hpp"
#include "app/startup/failed.hpp"
#include "app/startup/folder_hold.hpp"
#include "app/startup/media_job.hpp"
#include "app/state/init.hpp"
#include "app/update/updates.hpp"
#include "core/account/account.hpp"
#include "app/state/keychain.hpp"
#include "core/account/cloud.hpp"
#include "core/hub/forward.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/scope.hpp"
#include "app/logging.hpp"
#include "app/platform/folders.hpp"
#include "app/platform/gtk_shell.hpp"
#include "app/platform/single_instance.hpp"
#include "app/startup/media_scheme.hpp"
#include "app/startup/menu.hpp"
#include "app/startup/quit.hpp"
#include "app/startup/read_pool.hpp"
#include "app/version.hpp"

namespace quorvella_app {

namespace {

namespace fs = std::filesystem;
namespace db = quorvella_core::db;

// What start-up needs of the configuration before the shell exists.
struct Configuration {
  std::string product = "Quorvella Demo";
  std::string app_id;
  std::string title = "Quorvella";
};

Configuration build_configuration() {
  Configuration c;
  // The right-hand side is the namespace's `app_id`; the member is reached only through `c`.
  c.app_id = app_id;
  return c;
}

// Built on a thread of its own with a large stack, as deep as the configuration may need.
Configuration configuration_on_big_stack() {
  // Lives on this function's stack and is shared with the thread without a lock: it is read only
  // after the join.
  struct Job {
    std::optional<Configuration> built;
    bool threw = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8 << 20 bytes is 8 MiB.
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // An exception leaving a thread's start function would terminate the process, so it is
        // turned into a flag here.
        try {
          j->built = build_configuration();
        } catch (...) {
          j->threw = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Comes before the join, since after a failed create there is no thread to join.
  if (rc != 0) panic(fmt::format("couldn't start the configuration thread ({})", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.threw || !job.built) {
    std::fputs("Quorvella: building the configuration failed\n", stderr);
    std::exit(101);
  }
  return std::move(*job.built);
}

}  // namespace

namespace startup {

// Wraps the handlers already in `config`, so those must be set before the call. `built` is shared
// by the three lambdas, as it has to outlive this function.
void wire(platform::ShellConfig& config, std::atomic<bool>& flag) {
  // Filled by the set-up: before it, a signal ends the run as usual.
  auto built = std::make_shared<std::atomic<platform::GtkShell*>>(nullptr);
  config.run.keep_running = [built, &flag] {
    platform::GtkShell* shell = built->load();
    // The first request with a shell starts the quit and returns true to keep the loop going; once
    // `flag` is set, a further one returns false and lets the run end.
    if (flag.load() || shell == nullptr) return false;
    startup::begin_quit(*shell, flag, flush_wait);
    return true;
  };
  // The earlier handler is moved into the capture before the assignment replaces it, and it runs
  // last. The one from `main` ends the log, so the steps ahead of it can still write there.
  config.run.exiting = [built, exiting = std::move(config.run.exiting)] {
    // The loop ends now: a pending quit timer must not reach the shell as it goes.
    if (platform::GtkShell* shell = built->load()) {
      cancel_quit_timer(*shell);
      stop_assistant(*shell);
    }
    if (exiting) exiting();
  };
  config.setup = [built, &flag, setup = std::move(config.setup)](platform::GtkShell& shell) {
    // Stored before anything else, so a `keep_running` call made during the rest of the set-up
    // already finds the shell.
    built->store(&shell);
    auto surface = [&shell, &flag] {
      return Surface{shell, shell.window(), shell.menu(), shell.events(), &flag};
    };
    shell.menu().set(app_menu(), [surface](std::string_view id) { on_menu(surface(), id); });
    shell.window().on_close_request([&shell, &flag] { return hold_close(shell, flag); });
    if (setup) setup(shell);
  };
}

}  // namespace startup

// Leaves early, with the dialog up and no Core registered, for a failure brought along from `main`
// or one from `state::init`.
void set_up(platform::GtkShell& shell, const std::optional<fs::path>& folder,
            const std::optional<std::string>& failure, std::shared_ptr<quorvella_core::runtime::Runtime> rt,
            const std::optional<quorvella_core::account::BuiltIn>& service) {
  hz120::unlock(shell.window());
  // The updater looks on its own timers even when the start below fails.
  update::start(shell.state(), *rt, update::built_in(folder), [&shell](const fs::path& program) {
    return startup::relaunch(shell, program, FLUSHING, flush_wait);
  });
  if (!folder) panic("couldn't determine the application data folder: no home folder is known");
  const quorvella_core::account::CloudConfig cloud =
      service ? quorvella_core::account::CloudConfig::from_env(version, *service)
              : quorvella_core::account::CloudConfig::from_env(version);
  const state::Folders folders = state::folders(*folder, platform::home_folder().value_or("/tmp"), cloud.env);
  // Tested before `state::init`, so no engines are built on a folder that couldn't be created or
  // claimed.
  if (failure) {
    startup_failed(shell, shell.window(), shell.dialogs(), folders.data, *failure);
    return;
  }
  auto built = state::init(*rt, folders, platform::move_to_trash, cloud);
  if (!built) {
    startup_failed(shell, shell.window(), shell.dialogs(), folders.data, built.error());
    return;
  }
  state::start_account(*rt, built.value(), folders, cloud);
  shell.state().manage(built.value().account);
  auto engines = std::make_shared<const quorvella_core::api::Core>(built.value().core);
  // The hub's events reach the page as "app-event", numbered, for as long as the program runs.
  boost::asio::co_spawn(rt->executor(),
                        quorvella_core::sync::scope(quorvella_core::sync::system,
                                                    quorvella_core::hub::window(engines->hub.subscribe(), shell.events())),
                        boost::asio::detached);
  update::attach(shell.state(), engines->hub);
  // A tap opens the bell, which only a started program has.
  shell.notifications().on_action([&shell](std::string_view action, const boost::json::object& extra) {
    on_tap(Surface{shell, shell.window(), shell.menu(), shell.events(), &FLUSHING}, action, extra);
  });
  // State lets its values go newest first: of those registered in this function, Core goes first,
  // then photo, film, MediaCore and the account.
  shell.state().manage(std::make_shared<MediaCore>(
      MediaCore{engines->db, engines->projects_dir, engines->variants_pool, engines->cloud_media}));
  shell.state().manage(built.value().film);
  shell.state().manage(built.value().photo);
  // Last: whoever finds it finds every engine.
  shell.state().manage(std::make_shared<Core>(
      Core{std::make_shared<quorvella_core::hub::Hub>(engines->hub), engines, std::move(rt)}));
}

// Tries the claim and, for a copy started by the user, the hand-over, about every 100 ms until one
// works or the time is up: 3 seconds, or 15 for a relaunched copy, which has to wait for the one
// before it to finish. `end` tells `main` to return 0.
Claimed claim_or_hand_over(const fs::path& folder, bool relaunched, std::optional<std::string>& failure) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + (relaunched ? std::chrono::seconds(15) : std::chrono::seconds(3));
  for (;;) {
    // Tried again in each round, as the holder may have quit in the meantime; the clock is read
    // only afterwards, so there is at least one attempt.
    auto claim = db::claim_folder(folder);
    if (claim) return Claimed{false, std::move(claim).value()};
    // Only `already_open` is waited out. Any other error goes into `failure`, and the start goes
    // on so that the dialog can show it.
    if (claim.error() != db::already_open) {
      failure = claim.error();
      return Claimed{};
    }
    // A relaunched copy never hands over: the running one asked for it and is on its way out.
    if (!relaunched) {
      auto socket = platform::handover_socket(app_id);
      if (socket && platform::hand_over(socket.value(), std::string(2, '\0'))) {
        spdlog::info("Quorvella is already open; brought it forward");
        return Claimed{true, std::nullopt};
      }
    }
    if (clock::now() >= deadline) {
      spdlog::warn("another Quorvella holds the data folder and didn't answer; quitting");
      return Claimed{true, std::nullopt};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int main(int argc, char** argv, std::shared_ptr<const platform::AssetTable> assets,
         std::optional<quorvella_core::account::BuiltIn> cloud) {
  start_logging();
  spdlog::info("Quorvella {}", version);
  const Configuration configuration = configuration_on_big_stack();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The flag counts at any position, and it stays in `args`, which go into the hand-over message.
  const bool relaunched = std::find(args.begin(), args.end(), "--relaunched") != args.end();

  const std::optional<fs::path> folder = platform::data_folder(configuration.app_id);
  // Declared before `hold`, whose destructor joins the listener's thread: the callback on that
  // thread reads this pointer.
  std::atomic<platform::GtkShell*> running{nullptr};
  // Outlives what comes below it: the run-time drains before the claim is released.
  startup::FolderHold hold;
  std::optional<std::string> failure;
  if (folder) {
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // Something other than a folder at that path becomes an error too, so `failure` has a text in
    // both cases.
    if (!ec && !fs::is_directory(*folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      failure = fmt::format("couldn't create {} ({})", folder->string(), ec.message());
    } else {
      Claimed claimed = claim_or_hand_over(*folder, relaunched, failure);
      if (claimed.end) {
        end_logging();
        return 0;
      }
      if (claimed.claim) hold.keep(std::move(*claimed.claim));
    }
  }

  // The single-instance plug-in: a copy started meanwhile may still answer first. A relaunched
  // copy listens too, in place of the one that asked for it.
  if (auto socket = platform::handover_socket(configuration.app_id); socket) {
    // When the working folder can't be read, the error code prevents a throw and `cwd` is empty.
    std::error_code cwd_ec;
    const std::string cwd = fs::current_path(cwd_ec).string();
    auto started = platform::start_single_instance(socket.value(), platform::handover_message(cwd, args),
                                                   hold.answer([&running](platform::HandOver) {
                                                     if (platform::GtkShell* shell = running.load()) {
                                                       on_hand_over(*shell, shell->window());
                                                     }
                                                   }),
                                                   relaunched);
    // Returning destroys `hold`, which also releases a claim taken above.
    if (started.handed_over) {
      end_logging();
      return 0;
    }
    hold.listen(std::move(started.listener));
  } else {
    spdlog::debug("hand-over: {}", socket.error());
  }

  platform::ShellConfig config;
  config.app_id = configuration.app_id;
  config.title = configuration.title;
  if (folder) config.data_folder = *folder;
  config.assets = std::move(assets);
  // The shell doesn't exist yet, so the lambda loads the pointer at each call and gives null while
  // there is none.
  config.media = media_handler([&running]() -> platform::State* {
    platform::GtkShell* shell = running.load();
    return shell != nullptr ? &shell->state() : nullptr;
  });
  config.run.exiting = [&hold] {
    hold.quit();
    spdlog::info("quitting");
    end_logging();
  };
  // The page's calls run on this run-time from the first one; the core joins it once built.
  auto runtime = std::make_shared<quorvella_core::runtime::Runtime>();
  // The callbacks written out here do nothing while `running` is null. Those that use the window,
  // the menu or the notifications go through `post`, as they may be called off the main thread.
  commands::Services services{[&running](int code) {
                                if (platform::GtkShell* shell = running.load()) shell->exit(code);
                              },
                              platform::system_opener(),
                              [&running](platform::Notification n) {
                                // GIO's notifications belong to the main thread.
                                if (platform::GtkShell* shell = running.load()) {
                                  shell->post([shell, n = std::move(n)]() mutable { shell->notifications().post(std::move(n)); });
                                }
                              },
                              std::make_shared<state::KeychainSecrets>(),
                              nullptr,
                              [&running](std::function<void(platform::Window&)> job) {
                                if (platform::GtkShell* shell = running.load()) {
                                  shell->post([shell, job = std::move(job)] { job(shell->window()); });
                                }
                              },
                              [&running] {
                                // A failure is logged there; this copy keeps running on its folder.
                                if (platform::GtkShell* shell = running.load()) (void)relaunch(*shell);
                              }};
  services.with_menu = [&running](std::function<void(platform::Menu&)> job) {
    if (platform::GtkShell* shell = running.load()) {
      shell->post([shell, job = std::move(job)] { job(shell->menu()); });
    }
  };
  config.dispatcher = std::make_shared<commands::Dispatcher>(
      *runtime,
      [&running]() -> platform::State* {
        platform::GtkShell* shell = running.load();
        return shell != nullptr ? &shell->state() : nullptr;
      },
      std::move(services));
  // `failure` and `folder` are copied at this point, so both must have their final values by now.
  config.setup = [failure, folder, runtime, cloud = std::move(cloud)](platform::GtkShell& shell) {
    set_up(shell, folder, failure, runtime, cloud);
  };
  // Has to follow the assignments to `exiting` and `setup`: setting either one later would throw
  // away its wrapper.
  startup::wire(config, FLUSHING);
  // Declared after `runtime` and `hold`, so it is destroyed before them, and the claim is released
  // last.
  std::unique_ptr<platform::GtkShell> shell;
  try {
    shell = std::make_unique<platform::GtkShell>(std::move(config));
  } catch (const std::exception&) {
    panic("failed to build Quorvella");
  }
  // Until this store a hand-over is accepted but brings no window forward.
  running = shell.get();
  const int status = shell->run();
  // Only sets a flag, so repeating the call from the `exiting` handler changes nothing.
  hold.quit();
  // The window asks for nothing more: the reading threads finish what they hold and end.
  stop_reading();
  // Cleared while the shell still exists, so a callback that loads the pointer from here on gets
  // null and not a destroyed shell.
  running = nullptr;
  return status;
}

}  // namespace quorvella_app
