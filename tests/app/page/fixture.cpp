#include "tests/app/page/fixture.hpp"

#include <cairo.h>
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
#include "core/hub/events.hpp"
#include "core/hub/forward.hpp"
#include "core/account/session_token.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/scope.hpp"
#include "core/sync/worker/start.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_view.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;
namespace account = quorvella_core::account;
namespace platform = quorvella_app::platform;

namespace {

// A string as a JavaScript literal.
std::string literal(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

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

class PhotoOf final : public quorvella_app::AccountPhoto {
 public:
  explicit PhotoOf(std::shared_ptr<account::Account> account) : account_(std::move(account)) {}
  std::optional<fs::path> photo() const override { return account_->photo(); }

 private:
  std::shared_ptr<account::Account> account_;
};

// An answer of `eval` that is a JSON string as its text; anything else as it came.
std::string text_of(const std::string& answer) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(answer, ec);
  return !ec && v.is_string() ? std::string(v.as_string()) : answer;
}

fs::path shots_folder() {
  if (const char* set = std::getenv("QUORVELLA_SHOTS"); set != nullptr && *set != '\0') return set;
  return fs::path(quorvella_test::paths::source_dir) / "build" / "ui-shots";
}

}  // namespace

std::string Page::eval(const std::string& script) { return quorvella_test::eval(shell, script); }

bool Page::until(const std::string& condition, double seconds) {
  return eval(fmt::format(R"js(
    const end = Date.now() + {};
    for (;;) {{
      if (await (async () => ({}))()) return true;
      if (Date.now() > end) return false;
      await new Promise((r) => setTimeout(r, 20));
    }})js",
                          static_cast<long long>(seconds * 1000), condition)) == "true";
}

bool Page::click(const std::string& selector, const std::string& text) {
  return eval(fmt::format(R"js(
    const want = {1};
    const el = [...document.querySelectorAll({0})].find((e) => !want || e.textContent.trim() === want);
    if (!el) return false;
    el.click();
    return true;)js",
                          literal(selector), literal(text))) == "true";
}

bool Page::type(const std::string& selector, const std::string& text) {
  return eval(fmt::format(R"js(
    const el = document.querySelector({0});
    if (!el) return false;
    el.focus();
    // The prototype's setter, past React's own, so the input event carries a change.
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, {1});
    el.dispatchEvent(new Event("input", {{ bubbles: true }}));
    return true;)js",
                          literal(selector), literal(text))) == "true";
}

bool Page::press(const std::string& key, const std::string& modifiers) {
  return eval(fmt::format(R"js(
    const key = {0};
    const held = {1}.split("+");
    const code = key.length === 1 ? (/[a-z]/i.test(key) ? "Key" + key.toUpperCase() : key === " " ? "Space" : "") : key;
    const init = {{ key, code, bubbles: true, cancelable: true, composed: true,
                   ctrlKey: held.includes("ctrl"), shiftKey: held.includes("shift"),
                   altKey: held.includes("alt"), metaKey: held.includes("meta") }};
    const at = document.activeElement ?? document.body;
    at.dispatchEvent(new KeyboardEvent("keydown", init));
    at.dispatchEvent(new KeyboardEvent("keyup", init));
    return true;)js",
                          literal(key), literal(modifiers))) == "true";
}

namespace {

// The visible file chooser of `action` among the windows, once one shows within `seconds`.
GtkFileChooser* chooser_of(GtkFileChooserAction action, double seconds) {
  GtkFileChooser* chooser = nullptr;
  auto find = [&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w->data)) == action)
        chooser = GTK_FILE_CHOOSER(w->data);
    }
    g_list_free(all);
    return chooser != nullptr;
  };
  return spin_until(find, seconds) ? chooser : nullptr;
}

// Accepts `chooser` once it names `file`: it takes what it is given on the main loop.
bool accept_naming(GtkFileChooser* chooser, const fs::path& file) {
  const bool named = spin_until([&] {
    char* chosen = gtk_file_chooser_get_filename(chooser);
    const bool same = chosen != nullptr && file == chosen;
    g_free(chosen);
    return same;
  });
  if (!named) return false;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return true;
}

}  // namespace

bool Page::save_as(const fs::path& file, double seconds) {
  GtkFileChooser* chooser = chooser_of(GTK_FILE_CHOOSER_ACTION_SAVE, seconds);
  if (chooser == nullptr) return false;
  gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
  gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
  return accept_naming(chooser, file);
}

bool Page::choose_folder(const fs::path& folder, double seconds) {
  GtkFileChooser* chooser = chooser_of(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, seconds);
  if (chooser == nullptr) return false;
  // Inside the folder with nothing selected, Select picks the folder itself.
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  return accept_naming(chooser, folder);
}

std::string Page::gate() {
  return text_of(eval(R"js(return document.querySelector("[data-gate]")?.dataset.gate ?? "";)js"));
}

std::vector<std::string> Page::gates() {
  const std::string text = eval("return window.__quorvellaGates ?? null;");
  std::vector<std::string> out;
  boost::system::error_code ec;
  const boost::json::value seen = boost::json::parse(text, ec);
  if (ec || !seen.is_array()) {
    ADD_FAILURE() << "the gate log: " << text;
    return out;
  }
  for (const auto& kind : seen.as_array())
    if (kind.is_string()) out.emplace_back(kind.as_string());
  return out;
}

fs::path Page::snapshot(const std::string& name) {
  // Fonts in, animations that end ended (a spinner's never does), two frames painted.
  const std::string settled = eval(R"js(
    await document.fonts.ready;
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;)js");
  EXPECT_EQ(settled, "true") << name;

  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string failure;
  } out;
  webkit_web_view_get_snapshot(
      web_view(shell), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) {
          o->failure = error->message;
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  if (!spin_until([&] { return out.done; }, 30) || out.surface == nullptr) {
    ADD_FAILURE() << "no snapshot of " << name << ": " << (out.done ? out.failure : "timed out");
    return {};
  }
  const fs::path folder = shots_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Written aside and renamed: a reader, or another run of the same test, never meets half a file.
  const fs::path file = folder / (name + ".png");
  const fs::path aside = folder / fmt::format(".{}.{}.png", name, ::getpid());
  const cairo_status_t written = cairo_surface_write_to_png(out.surface, aside.c_str());
  cairo_surface_destroy(out.surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "couldn't write " << aside << ": " << cairo_status_to_string(written);
    return {};
  }
  fs::rename(aside, file, ec);
  if (ec) {
    ADD_FAILURE() << "couldn't name " << file << ": " << ec.message();
    return {};
  }
  return file;
}

ProgramPage::ProgramPage() = default;

void ProgramPage::SetUp() {
  auto started = quorvella_server::Server::start();
  ASSERT_TRUE(started) << started.error();
  server = std::move(started).value();
  // A new address becomes a user at its first sign-in, as the server run for a person does.
  server->allow_sign_up(true);
  cloud = config_for(*server);
}

ProgramPage::~ProgramPage() = default;

std::vector<std::string> ProgramPage::media_asked() const {
  std::lock_guard lock(media_mutex_);
  return media_asked_;
}

std::shared_ptr<account::Account> ProgramPage::account_here() {
  // As the program composes it: changes reach the page as "account_changed".
  auto made = account::Account::make(rt, cloud, kept, account_root.path(), "", core.db,
                                     [hub = core.hub] { hub.send(quorvella_core::hub::events::AccountChanged{}); });
  made->adopt_folder();
  return made;
}

std::string ProgramPage::signed_in_ahead(const std::string& email, const std::string& password) {
  if (!server->add_user(email, password)) return "the server already knows " + email;
  auto earlier = account_here();
  const account::Account::Ending ending = quorvella_test::await(rt.executor(), earlier->sign_in_password(email, password));
  return ending ? std::string("ok") : ending.error();
}

std::string ProgramPage::sign_in_from_form(Page& page, const std::string& email, const std::string& password) {
  if (!page.until(R"js(document.querySelector("[data-screen=sign-in]"))js")) return "no sign-in screen: " + page.gate();
  if (!page.click(".sign-in button", "Use email and password")) return "no e-mail form to open";
  if (!page.until(R"js(document.querySelector("form[data-view=password]"))js")) return "the e-mail form didn't open";
  page.type("form[data-view=password] input[type=email]", email);
  page.type("form[data-view=password] input[type=password]", password);
  page.click("form[data-view=password] button[type=submit]");
  const bool ended = page.until(R"js(
    document.querySelector("[data-gate=app]") || document.querySelector(".sign-in .field-error") ||
    !document.querySelector("form[data-view=password]"))js",
                                30);
  if (!ended) return "the sign-in didn't end";
  return text_of(page.eval(R"js(
    if (document.querySelector("[data-gate=app]")) return "app";
    return document.querySelector(".sign-in .field-error")?.textContent ??
           "the sign-in screen shows " + document.querySelector("[data-screen=sign-in]")?.dataset.state;)js"));
}

void ProgramPage::film_signed_in(const std::string& name) {
  ASSERT_EQ(signed_in_ahead(), "ok");
  const Got made = call("create_project", boost::json::object{{"name", name}});
  ASSERT_TRUE(made.ok) << made.text;
  film = std::string(made.value().at("id").as_string());
  film_dir = std::string(made.value().at("dir").as_string());
  scene = q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S01'", film));
  ASSERT_FALSE(scene.empty());
}

void ProgramPage::start(const std::function<void(Page&)>& body) {
  account = account_here();
  // Its task probes the service (online or not) and renews the sign-in, as at the program's start.
  boost::asio::co_spawn(rt.executor(),
                        quorvella_core::sync::scope(quorvella_core::sync::system, account::Account::background(account)),
                        boost::asio::detached);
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
    core.sync = std::move(engine);
    core.handle = std::move(handle);
    core.ca_file = ca;
  }
  use_account(account);
  state->manage(std::make_shared<quorvella_app::MediaCore>(
      quorvella_app::MediaCore{core.db, core.projects_dir, core.variants_pool, core.cloud_media}));
  state->manage(std::shared_ptr<quorvella_app::AccountPhoto>(std::make_shared<PhotoOf>(account)));

  // The shell the page's requests reach, while it runs.
  auto running = std::make_shared<std::atomic<platform::GtkShell*>>(nullptr);
  quorvella_app::commands::Services services{[running](int code) {
                                               if (platform::GtkShell* shell = running->load()) shell->exit(code);
                                             },
                                             opener, {}, kept, {}};
  services.with_window = [running](std::function<void(platform::Window&)> job) {
    if (platform::GtkShell* shell = running->load())
      shell->post([shell, job = std::move(job)] { job(shell->window()); });
  };
  services.relaunch = [this] { ++relaunches; };

  PageRun run;
  run.limit_s = limit_s;
  run.config.assets = quorvella_app::assets::embedded();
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
      webkit_user_script_unref(script);
    }
    boost::asio::co_spawn(rt.executor(),
                          quorvella_core::sync::scope(quorvella_core::sync::system,
                                                      quorvella_core::hub::window(core.hub.subscribe(), shell.events())),
                          boost::asio::detached);
  };
  run.run([&](platform::GtkShell& shell) {
    Page page(shell);
    body(page);
  });
  running->store(nullptr);
}

}  // namespace quorvella_test
