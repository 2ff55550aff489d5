#include "app/state/init.hpp"

#include <chrono>
#include <future>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/state/keychain.hpp"
#include "core/account/folders/registry.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/task.hpp"
#include "core/blobs/store/store.hpp"
#include "core/api/sentence.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/bring/drive/driver.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/time.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sweep/sweep.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/scope.hpp"
#include "core/sync/worker/start.hpp"
#include "core/variants/pool.hpp"

namespace quorvella_app::state {

namespace fs = std::filesystem;
namespace core = quorvella_core;
namespace asio = boost::asio;
namespace outcome = quorvella_base::outcome;

using Failed = quorvella_base::Outcome<Built, std::string>;

namespace {

// Parents too; the user's umask decides the mode.
std::optional<std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fmt::format("couldn't create {} ({})", folder.string(), ec.message());
  return std::nullopt;
}

// The assistant as the film tools reach it. The runtime's host holds the film tools, so holding
// the runtime from there would keep both, and every engine with them, alive for good; once the
// runtime has gone there is nothing left to ask.
class AssistantOfFilm final : public core::assistant::runtime::Assistant {
 public:
  explicit AssistantOfFilm(std::weak_ptr<Assistant> assistant) : assistant_(std::move(assistant)) {}
  void stop_project(std::string_view project_id) override {
    if (auto a = assistant_.lock()) a->stop_project(project_id);
  }
  void add_note(std::string_view chat_id, std::string_view text) override {
    if (auto a = assistant_.lock()) a->add_note(chat_id, text);
  }
  bool schedule_brief(std::string_view project_id) override {
    auto a = assistant_.lock();
    return a && a->schedule_brief(project_id);
  }
  bool brief_drafting(std::string_view project_id) const override {
    auto a = assistant_.lock();
    return a && a->brief_drafting(project_id);
  }
  void set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) override {
    if (auto a = assistant_.lock()) a->set_api_key(provider, std::move(key));
  }
  void shutdown_all() override {
    if (auto a = assistant_.lock()) a->shutdown_all();
  }
  bool is_streaming(std::string_view chat_id) const override {
    auto a = assistant_.lock();
    return a && a->is_streaming(chat_id);
  }
  std::vector<std::string> streaming_chats() const override {
    auto a = assistant_.lock();
    return a ? a->streaming_chats() : std::vector<std::string>{};
  }
  void name_chat(std::string_view chat_id) override {
    if (auto a = assistant_.lock()) a->name_chat(chat_id);
  }
  bool has_api_key(std::string_view provider) const override {
    auto a = assistant_.lock();
    return a && a->has_api_key(provider);
  }
  bool keychain_refused(std::string_view provider) const override {
    auto a = assistant_.lock();
    return a && a->keychain_refused(provider);
  }
  // The turns and the model hold the runtime for the call's length only.
  asio::awaitable<core::Result<void>> send(std::string chat_id, core::assistant::runtime::UserTurn turn) override {
    auto a = assistant_.lock();
    if (!a) co_return gone();
    co_return co_await a->send(std::move(chat_id), std::move(turn));
  }
  asio::awaitable<core::Result<void>> retry(std::string chat_id) override {
    auto a = assistant_.lock();
    if (!a) co_return gone();
    co_return co_await a->retry(std::move(chat_id));
  }
  asio::awaitable<core::Result<void>> interrupt(std::string chat_id) override {
    auto a = assistant_.lock();
    if (!a) co_return gone();
    co_return co_await a->interrupt(std::move(chat_id));
  }
  asio::awaitable<core::Result<boost::json::object>> model_options(std::optional<std::string> chat_id) override {
    auto a = assistant_.lock();
    if (!a) co_return gone();
    co_return co_await a->model_options(std::move(chat_id));
  }
  asio::awaitable<core::Result<void>> select_model(std::optional<std::string> chat_id, std::string provider,
                                                   std::string model) override {
    auto a = assistant_.lock();
    if (!a) co_return gone();
    co_return co_await a->select_model(std::move(chat_id), std::move(provider), std::move(model));
  }

 private:
  static core::Error gone() { return core::Error::invalid_state("the assistant runtime has ended"); }
  std::weak_ptr<Assistant> assistant_;
};

// The agent host's session files are the person's conversations: only they may read them. A
// folder that can't be made leaves the assistant to fail when it opens a session, not the start.
void make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) spdlog::warn("couldn't prepare the assistant's folder {}: {}", folder.string(), ec.message());
}

// The account's photo as the media scheme asks for it.
class PhotoOfAccount final : public AccountPhoto {
 public:
  explicit PhotoOfAccount(std::shared_ptr<core::account::Account> account) : account_(std::move(account)) {}
  std::optional<fs::path> photo() const override { return account_->photo(); }

 private:
  std::shared_ptr<core::account::Account> account_;
};

// Pokes the sync engine when someone signs in here: its loop's next pass would otherwise wait for
// its timer.
asio::awaitable<void> poke_on_sign_in(core::hub::Receiver<core::hub::AppEvent> rx,
                                      std::shared_ptr<core::account::SessionToken> token,
                                      core::sync::worker::Handle handle) {
  core::hub::AsyncReceiver<core::hub::AppEvent> events(std::move(rx), co_await asio::this_coro::executor);
  bool was = token->signed_in();
  for (;;) {
    auto got = co_await events.recv();
    if (std::holds_alternative<core::hub::Closed>(got)) co_return;
    const auto* e = std::get_if<core::hub::AppEvent>(&got);
    if (e != nullptr && !std::holds_alternative<core::hub::events::AccountChanged>(e->variant())) continue;
    const bool now = token->signed_in();
    if (now && !was) handle.poke();
    was = now;
  }
}

Failed compose(core::runtime::Runtime& rt, const Folders& f, const TrashMove& trash,
               const core::account::CloudConfig& cloud) {
  for (const fs::path* folder : {&f.data, &f.films}) {
    if (auto failed = make_folder(*folder)) return outcome::failure(std::move(*failed));
  }
  auto opened = core::open::open_account(f.data / "quorvella.db");
  if (!opened) return outcome::failure(core::open::open_failure(opened.error()));
  core::db::Db db = std::move(opened).value();

  const core::sweep::Swept swept = core::sweep::at_startup(
      db, f.data / "backups", core::db::Instant(std::chrono::system_clock::now().time_since_epoch()),
      std::chrono::milliseconds(250));
  trash_swept(swept.folders, f.films, trash);

  core::hub::Hub hub;
  // Unbound until the account is made after the engines: until then it answers as signed out.
  auto token = std::make_shared<core::account::SessionToken>();
  auto transport = std::make_shared<core::sync::net::Http>(rt.executor(), cloud.base, cloud.app_version,
                                                           cloud.ca_file ? cloud.ca_file->string() : std::string());

  core::runs::Runner runner(db, core::runs::Timing{}, rt.executor(), rt.blocking());
  runner.publish_to(hub);
  StartKeys keys = start_keys();
  if (std::optional<std::string> key = std::move(keys.fal)) {
    auto client = quorvella_gen::fal::FalClient::make(rt.executor(), std::move(*key), quorvella_gen::fal::FalSettings::build());
    if (client) {
      runner.set_fal(std::move(client).value());
    } else {
      spdlog::warn("the saved fal key can't be used: {}", client.error());
    }
  }
  if (auto resumed = runner.resume_all(); !resumed) return outcome::failure(core::api::sentence_for(resumed.error()));

  auto film = std::make_shared<core::film::Film>(db, runner, hub);
  namespace art = core::assistant::runtime;
  art::Config config = art::Config::defaults();
  config.sessions_root = f.data / "agent";
  make_private_folder(config.sessions_root);
  // No host path: the host is looked for beside the program.
  auto assistant = std::make_shared<art::AssistantRuntime>(db, hub, film, std::move(config), rt);
  for (std::size_t i = 0; i < std::size(providers); ++i) {
    AssistantKey& read = keys.assistants[i];
    assistant->set_api_key(providers[i],
                           read.key ? std::optional(quorvella_base::Secret(std::move(*read.key))) : std::nullopt);
    if (read.refused) assistant->set_keychain_refused(providers[i]);
  }
  if (auto reconciled = assistant->reconcile_startup(); !reconciled) {
    return outcome::failure(core::api::sentence_for(reconciled.error()));
  }
  assistant->start_background(runner);

  core::variants::Pool pool = core::variants::start(db, core::variants::workers());
  core::variants::watch(pool, hub);
  if (auto queued = core::variants::queue_new(pool); !queued) return outcome::failure(core::api::sentence_for(queued.error()));
  if (auto queued = core::variants::queue_backlog(pool); !queued) return outcome::failure(core::api::sentence_for(queued.error()));

  // The cloud media of the account's films, started before the sync engine. It and the engines
  // below run signed out too, waiting for a session, so a first sign-in here needs no new start.
  auto store = core::blobs::store::HttpStore::make_default(rt.executor(), cloud.ca_file ? cloud.ca_file->string() : std::string());
  std::shared_ptr<core::blobs::Engine> media = core::blobs::Engine::make(db, hub, transport, std::move(store), token, rt);
  core::variants::set_media(pool, media);
  core::blobs::start(media, hub);

  Built built{core::api::Core{db, hub, runner, assistant, f.films, pool, false, nullptr, media, &rt},
              film,
              transport,
              token,
              nullptr,
              nullptr};
  // The sync engine: its loop, the doorbell and the film room share its handle, and the engine is
  // the façade's sync.
  auto engine = core::sync::worker::Engine::make(db, hub, transport, token, f.films, rt.blocking(),
                                                 cloud.ca_file ? cloud.ca_file->string() : std::string());
  core::sync::worker::Handle handle = core::sync::worker::start(rt, engine);
  core::sync::live::Options sockets;
  sockets.socket.app_version = cloud.app_version;
  sockets.socket.ca_file = cloud.ca_file ? cloud.ca_file->string() : std::string();
  core::sync::live::start(rt, cloud.base, token, handle, sockets);
  core::sync::film::start(rt, cloud.base, token, db, hub, handle.film, sockets);
  built.core.sync = std::move(engine);
  built.core.handle = std::move(handle);
  core::api::Core attached = built.core;
  attached.assistant = std::make_shared<AssistantOfFilm>(assistant);
  film->attach(std::move(attached));

  core::cloud_gen::Core gen(db);
  gen.folder = f.films;
  gen.hub = hub;
  gen.runtime = &rt;
  gen.runner = runner;
  core::cloud_gen::start(gen);
  // Carries queued films into the account once someone is signed in.
  core::bring::drive::start(built.core);
  return built;
}

// One task on the run-time, so the engines that start tasks find it current; the caller waits.
asio::awaitable<void> composing(core::runtime::Runtime* rt, const Folders* f, const TrashMove* trash,
                                const core::account::CloudConfig* cloud, std::promise<Failed>* done) {
  try {
    done->set_value(compose(*rt, *f, *trash, *cloud));
  } catch (...) {
    done->set_value(outcome::failure(core::Error::from_exception().to_string()));
  }
  co_return;
}

}  // namespace

Folders folders(const fs::path& app_data, const fs::path& home, std::string_view env) {
  std::string name = core::account::folders::Registry::load(app_data).open_folder(env);
  core::account::folders::Paths at = core::account::folders::paths(app_data, home, name);
  return {std::move(at.data), std::move(at.films), std::move(name), app_data};
}

void start_account(core::runtime::Runtime& rt, Built& built, const Folders& f, const core::account::CloudConfig& cloud) {
  core::hub::Hub hub = built.core.hub;
  auto account = core::account::Account::make(rt, cloud, std::make_shared<KeychainSecrets>(), f.root, f.name,
                                              built.core.db, [hub] { hub.send(core::hub::events::AccountChanged{}); });
  account->adopt_folder();
  built.token->bind(account);
  // The account task holds the account only while it ticks.
  asio::co_spawn(rt.executor(), core::sync::scope(core::sync::system, core::account::Account::background(account)),
                 asio::detached);
  if (built.core.handle) {
    const core::sync::worker::Handle& handle = *built.core.handle;
    // The engines started before the session was bound: a signed-in start syncs and rings now,
    // not after the loop's timer and the doorbell's wait for a token.
    if (built.token->signed_in()) handle.poke();
    // A sign-in here: a full pass at once rather than at the loop's next timer.
    asio::co_spawn(rt.executor(),
                   core::sync::scope(core::sync::system, poke_on_sign_in(hub.subscribe(), built.token, handle)),
                   asio::detached);
  }
  built.account = std::move(account);
  built.photo = std::make_shared<PhotoOfAccount>(built.account);
}

Failed init(core::runtime::Runtime& rt, const Folders& f, TrashMove trash, core::account::CloudConfig cloud) {
  std::promise<Failed> done;
  auto result = done.get_future();
  asio::co_spawn(rt.executor(), core::sync::scope(core::sync::system, composing(&rt, &f, &trash, &cloud, &done)),
                 asio::detached);
  return result.get();
}

}  // namespace quorvella_app::state
