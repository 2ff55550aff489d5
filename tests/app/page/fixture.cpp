/*
 * Runs the real program page against a test server started in the same fixture. SetUp comes first
 * and gives the server and the cloud settings made from it. A film helper then signs in and fills
 * film, film_dir and scene, which add_picture and open_local_generate rely on. Last, start
 * composes account, sync, state and shell, hands the test body a Page, and returns when the run is
 * over.
 */
#include "tests/app/page/fixture.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/assets/embedded.hpp"
#include "app/commands/dispatch.hpp"
#include "app/platform/gtk_shell.hpp"
#include "app/startup/core.hpp"
#include "app/startup/media_job.hpp"
#include "app/startup/media_scheme.hpp"
#include "core/bring/drive/driver.hpp"
#include "core/hub/events.hpp"
#include "core/hub/forward.hpp"
#include "core/account/session_token.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/scope.hpp"
#include "core/sync/worker/start.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_view.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;
namespace account = quorvella_core::account;
namespace platform = quorvella_app::platform;

namespace {

// Set before the page's own scripts run: notes the gate each time it changes. Run any later,
// it keeps no log, which would miss the first.
constexpr const char* gate_log = R"js((() => {
  if (document.readyState !== "loading" || document.documentElement?.firstChild) return;
  const seen = (window.__quorvellaGates = []);
  const look = () => {
    const gate = document.querySelector("[data-gate]");
    if (gate && seen[seen.length - 1] !== gate.dataset.gate) seen.push(gate.dataset.gate);
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-gate"] });
})();)js";

// Lets the state hold the account through the photo interface alone. It shares ownership, so the
// account lives as long as this object does, and it asks for the path on every call rather than
// keeping one that could go stale.
class PhotoOf final : public quorvella_app::AccountPhoto {
 public:
  explicit PhotoOf(std::shared_ptr<account::Account> account) : account_(std::move(account)) {}
  std::optional<fs::path> photo() const override { return account_->photo(); }

 private:
  std::shared_ptr<account::Account> account_;
};

}  // namespace

ProgramPage::ProgramPage() = default;

void ProgramPage::SetUp() {
  auto started = quorvella_server::Server::start();
  // A failed assert leaves SetUp here, so value() and the later *server are reached only with a
  // server that started.
  ASSERT_TRUE(started) << started.error();
  server = std::move(started).value();
  // A new address becomes a user at its first sign-in, as the server run for a person does.
  server->allow_sign_up(true);
  cloud = config_for(*server);
}

ProgramPage::~ProgramPage() = default;

// Returns a copy taken under the lock, because the media handler set up in start may add a path
// while a test reads the list.
std::vector<std::string> ProgramPage::media_asked() const {
  std::lock_guard lock(media_mutex_);
  return media_asked_;
}

// Each call builds a new Account over the same cloud, kept, account_root and core.db. That shared
// ground links the account that signs in ahead with the one start makes later.
std::shared_ptr<account::Account> ProgramPage::account_here() {
  // As the program composes it: changes reach the page as "account_changed".
  auto made = account::Account::make(rt, cloud, kept, account_root.path(), "", core.db,
                                     [hub = core.hub] { hub.send(quorvella_core::hub::events::AccountChanged{}); });
  made->adopt_folder();
  return made;
}

// Gives "ok" or the reason as text, so a caller's ASSERT_EQ against "ok" prints what went wrong.
// An address the server refuses to add ends here, before any sign-in is tried.
std::string ProgramPage::signed_in_ahead(const std::string& email, const std::string& password) {
  if (!server->add_user(email, password)) return "the server already knows " + email;
  auto earlier = account_here();
  const account::Account::Ending ending = quorvella_test::await(rt.executor(), earlier->sign_in_password(email, password));
  return ending ? std::string("ok") : ending.error();
}

std::string ProgramPage::sign_in_from_form(Page& page, const std::string& email, const std::string& password) {
  return quorvella_test::sign_in_from_form(page, email, password);
}

// Fills film, film_dir and scene from the core's answer, with scene being the S01 that comes with
// a new project. An assert that fails here returns from this method only, so callers need to check
// HasFatalFailure before they go on.
void ProgramPage::make_film(const std::string& name) {
  const Got made = call("create_project", boost::json::object{{"name", name}});
  ASSERT_TRUE(made.ok) << made.text;
  film = std::string(made.value().at("id").as_string());
  film_dir = std::string(made.value().at("dir").as_string());
  scene = q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S01'", film));
  ASSERT_FALSE(scene.empty());
}

void ProgramPage::film_signed_in(const std::string& name) {
  ASSERT_EQ(signed_in_ahead(), "ok");
  make_film(name);
}

// The reverse order of film_signed_in: the film is made while nobody is signed in, so its
// account_id stays NULL. The last query proves the sign-in didn't claim it, as SQLite gives 1 for
// a true IS NULL.
void ProgramPage::local_film_signed_in(const std::string& name) {
  make_film(name);
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(signed_in_ahead(), "ok");
  ASSERT_EQ(q(fmt::format("SELECT account_id IS NULL FROM projects WHERE id = '{}'", film)), "1");
}

void ProgramPage::open_local_generate(Page& page) {
  ASSERT_TRUE(page.until(R"js(document.querySelector("[role=alertdialog]")?.textContent.includes("Bring your project into your account?"))js", 30));
  ASSERT_TRUE(page.click("[role=alertdialog] button", "Not now"));
  // The dialog must be gone before the film's card is pressed.
  ASSERT_TRUE(page.until(R"js(!document.querySelector("[role=alertdialog]"))js"));
  ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30));
  ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
  ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene)));
  ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}']", scene)));
  ASSERT_TRUE(page.until(R"js(document.querySelector("[data-slot=generate] [data-composer] textarea"))js"))
      << page.eval(R"js(return document.querySelector(".tab-view")?.dataset.shown ?? "no tab view";)js");
}

std::string ProgramPage::add_picture(const std::string& name, const std::string& bytes) {
  const fs::path file = account_root.path() / name;
  write_file(file, bytes);
  const Got added = call("add_images",
                         boost::json::object{{"projectId", film},
                                             {"sceneId", scene},
                                             {"paths", boost::json::array{file.string()}},
                                             {"from", "computer"}},
                         std::chrono::seconds(30));
  EXPECT_TRUE(added.ok) << added.text;
  // EXPECT records the failure but doesn't return, so the empty id tells the caller that there is
  // no picture.
  if (!added.ok) return "";
  // Two pictures can share a created_at; rowid then decides, so of rows 1 and 2 with equal times,
  // row 2 is returned.
  return q(fmt::format("SELECT id FROM images WHERE project_id = '{}' ORDER BY created_at DESC, rowid DESC LIMIT 1",
                       film));
}

void ProgramPage::start(const std::function<void(Page&)>& body) {
  account = account_here();
  // Its task probes the service (online or not) and renews the sign-in, as at the program's start.
  boost::asio::co_spawn(rt.executor(),
                        quorvella_core::sync::scope(quorvella_core::sync::system, account::Account::background(account)),
                        boost::asio::detached);
  // Sync runs only if the test wants it and the account is already signed in. Once core.sync is
  // set, another start in the same test skips this block instead of building a second engine.
  if (syncing && !core.sync && account->view().phase == account::Phase::signed_in) {
    namespace sync = quorvella_core::sync;
    auto token = std::make_shared<account::SessionToken>();
    token->bind(account);
    const std::string ca = cloud.ca_file ? cloud.ca_file->string() : std::string();
    auto transport = std::make_shared<sync::net::Http>(rt.executor(), cloud.base, cloud.app_version, ca);
    auto engine = sync::worker::Engine::make(core.db, core.hub, transport, token, core.projects_dir, rt.blocking(), ca);
    sync::worker::Handle handle = sync::worker::start(rt, engine);
    sync::live::Options sockets;
    sockets.socket.app_version = cloud.app_version;
    sockets.socket.ca_file = ca;
    sync::live::start(rt, cloud.base, token, handle, sockets);
    sync::film::start(rt, cloud.base, token, core.db, core.hub, handle.film, sockets);
    // Moved only now, since the live and film starts above still read handle and handle.film.
    core.sync = std::move(engine);
    core.handle = std::move(handle);
    core.ca_file = ca;
    // After the sync engine, as the composition root starts it.
    quorvella_core::bring::drive::start(core);
  }
  use_account(account);
  state->manage(std::make_shared<quorvella_app::MediaCore>(
      quorvella_app::MediaCore{core.db, core.projects_dir, core.variants_pool, core.cloud_media}));
  // The pointer is converted to the interface type first, so manage is given an AccountPhoto and
  // not a PhotoOf.
  state->manage(std::shared_ptr<quorvella_app::AccountPhoto>(std::make_shared<PhotoOf>(account)));

  // The shell the page's requests reach, while it runs.
  auto running = std::make_shared<std::atomic<platform::GtkShell*>>(nullptr);
  // The services share the atomic pointer and load it at each call; while it is null, an exit
  // request does nothing.
  quorvella_app::commands::Services services{[running](int code) {
                                               if (platform::GtkShell* shell = running->load()) shell->exit(code);
                                             },
                                             opener, {}, kept, {}};
  // The job is posted to the shell instead of being run on the caller's thread. With no shell
  // running it is dropped.
  services.with_window = [running](std::function<void(platform::Window&)> job) {
    if (platform::GtkShell* shell = running->load())
      shell->post([shell, job = std::move(job)] { job(shell->window()); });
  };
  // Only counted, so a test can see that a relaunch was asked for while its own process carries
  // on.
  services.relaunch = [this] { ++relaunches; };

  PageRun run;
  run.limit_s = limit_s;
  run.config.assets = quorvella_app::assets::embedded();
  // Notes the path before request is moved into the real handler. The inner block releases the
  // lock first, so the handler never runs while holding it.
  run.config.media = [this, handler = quorvella_app::media_handler([this] { return state.get(); })](
                         platform::SchemeRequest request, platform::Responder responder) {
    {
      std::lock_guard lock(media_mutex_);
      media_asked_.push_back(request.path);
    }
    handler(std::move(request), std::move(responder));
  };
  run.real = std::make_shared<quorvella_app::commands::Dispatcher>(rt, [this] { return state.get(); },
                                                                    std::move(services));
  run.config.setup = [this, running](platform::GtkShell& shell) {
    running->store(&shell);
    // The view is made and its page asked for, not yet loaded: the log is in before the page.
    if (WebKitWebView* view = program_view()) {
      WebKitUserScript* script = webkit_user_script_new(gate_log, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      // The content manager keeps its own reference to the script, so this one is given up.
      webkit_user_script_unref(script);
    }
    // Subscribed during setup, so hub events sent from the body, such as the MediaReady in the
    // film tests, are forwarded to the page.
    boost::asio::co_spawn(rt.executor(),
                          quorvella_core::sync::scope(quorvella_core::sync::system,
                                                      quorvella_core::hub::window(core.hub.subscribe(), shell.events())),
                          boost::asio::detached);
  };
  run.run([&](platform::GtkShell& shell) {
    Page page(shell);
    body(page);
  });
  // The dispatcher's services still hold this pointer; cleared, a late call finds null and not a
  // shell whose run has ended.
  running->store(nullptr);
}

}  // namespace quorvella_test
