// Two people at one local API server: Ada in the program's own page, Ben on a second core of his
// own (a data folder, database, run-time and hub, with the sync engine, doorbell and film room
// signed in as him). Ada shares a film with Ben from its share popover and changes his role; his
// core takes the film in; both in the film, each sees the other's face and cursor; a note of
// Ada's mentioning Ben reaches his bell.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bell/bell.hpp"
#include "core/hub/events.hpp"
#include "core/sync/context.hpp"
#include "core/sync/film/presence.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/worker/start.hpp"
#include "server/sync.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace sync = quorvella_core::sync;
namespace ev = quorvella_core::hub::events;
using quorvella_test::Page;
using quorvella_test::spin_until;

constexpr const char* ben_id = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* ben_email = "ben@example.com";

class Bearer final : public sync::net::AccessToken {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<sync::net::Headers>> headers() override {
    co_return sync::net::Headers{{"authorization", "Bearer " + token_}};
  }
  boost::asio::awaitable<bool> refresh() override { co_return false; }

 private:
  std::string token_;
};

// Ben's computer: its engine, doorbell and film room started as the composition root starts them.
struct Second {
  Second(quorvella_server::Server& server, const std::string& user)
      : d(quorvella_test::open_db(dir / "quorvella.db")),
        token(std::make_shared<Bearer>(server.token_for(user))),
        engine(sync::worker::Engine::make(
            d, hub,
            std::make_shared<sync::net::Http>(rt.executor(), server.base(), "0.4.5", server.ca_file().string()),
            token, dir / "films", rt.blocking(), server.ca_file().string())) {
    sync::as_origin(sync::pull, [&] {
      quorvella_test::exec(*d.conn(), "INSERT INTO settings (key, value) VALUES ('user_id', '" + user + "')");
    });
    handle = sync::worker::start(rt, engine);
    sync::live::Options sockets;
    sockets.socket.app_version = "0.4.5";
    sockets.socket.ca_file = server.ca_file().string();
    started = sync::live::start(rt, server.base(), token, *handle, sockets) &&
              sync::film::start(rt, server.base(), token, d, hub, handle->film, sockets);
  }

  std::string query(const std::string& sql) const { return quorvella_test::rows(*d.read(), sql); }

  // The people and cursors the film room told this computer of, newest last.
  void take() {
    while (auto got = events.try_recv()) {
      const auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*got);
      if (e == nullptr) continue;
      if (const auto* p = e->get_if<ev::PeopleHere>()) people = p->people;
      if (const auto* c = e->get_if<ev::Cursors>())
        for (const auto& one : c->cursors) cursors.push_back(one);
    }
  }
  const quorvella_core::hub::HerePerson* person(const std::string& user) {
    take();
    for (const auto& p : people)
      if (p.user_id == user) return &p;
    return nullptr;
  }

  quorvella_test::TempDir dir;
  quorvella_core::db::Db d;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> events = hub.subscribe();
  std::shared_ptr<Bearer> token;
  std::shared_ptr<sync::worker::Engine> engine;
  std::optional<sync::worker::Handle> handle;
  bool started = false;
  std::vector<quorvella_core::hub::HerePerson> people;
  std::vector<quorvella_core::hub::LiveCursor> cursors;
};

class PeoplePage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    (void)server->session_for(ben_id, ben_email, std::string("Ben Okafor"));
    ASSERT_EQ(signed_in_ahead(), "ok");
    ada_id = q("SELECT value FROM settings WHERE key = 'user_id'");
    ASSERT_FALSE(ada_id.empty());
    // Made while signed in: an account film, sent to the server once the engine runs.
    const quorvella_test::Got made = call("create_project", json::object{{"name", "Harbour"}});
    ASSERT_TRUE(made.ok) << made.text;
    film = std::string(made.value().at("id").as_string());
    scene = q(fmt::format("SELECT id FROM scenes WHERE project_id = '{}' AND code = 'S01'", film));
    ASSERT_FALSE(scene.empty());
    ben = std::make_unique<Second>(*server, ben_id);
    ASSERT_TRUE(ben->started);
    syncing = true;
    limit_s = 240;
  }

  std::string ada_id, film, scene;
  std::unique_ptr<Second> ben;
};

TEST_F(PeoplePage, AFilmSharedFromThePopoverBringsBothInWithFacesCursorsAndAMentionInTheBell) {
  start([&](Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector('.card[data-id="{}"]'))js", film), 30));
    ASSERT_TRUE(spin_until([&] { return server->sync().head(film) > 0; }, 30)) << "the film never reached the server";
    ASSERT_TRUE(page.click(fmt::format(R"(.card[data-id="{}"])", film)));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".sidebar-rows .row") && document.querySelector("button.share"))js", 30));

    // Ada invites Ben's address as a viewer from the popover, then makes him an editor.
    ASSERT_TRUE(page.click("button.share"));
    const char* field = R"([role=dialog][aria-label="Share"] input[aria-label="Add people by name or email"])";
    ASSERT_TRUE(page.until(fmt::format("document.querySelector('{}')", field), 30))
        << page.eval(R"js(return document.querySelector(".share-popover")?.textContent ?? null;)js");
    ASSERT_TRUE(page.type(field, ben_email));
    ASSERT_EQ(page.eval(R"js(
      const role = document.querySelector('.share-popover select[aria-label="Access"]');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(role, "viewer");
      role.dispatchEvent(new Event("change", { bubbles: true }));
      return role.value;)js"),
              "\"viewer\"");
    ASSERT_TRUE(page.click(".share-popover .invite button.primary", "Invite"));
    const std::string row = R"js([...document.querySelectorAll(".share-popover .people-list .person")]
                                   .find((r) => r.textContent.includes("Ben Okafor"))?.querySelector(".role")?.textContent)js";
    ASSERT_TRUE(page.until(row + R"js( === "Can view ▾")js", 30)) << page.eval("return " + row + ";");
    page.snapshot("program-share-popover");
    ASSERT_TRUE(page.click(R"(.share-popover button[aria-label="Access of Ben Okafor"])"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=menu]"))js"));
    ASSERT_EQ(page.eval(R"js(
      const item = [...document.querySelectorAll("[role=menu] button")].find((b) => b.querySelector(".menu-label")?.textContent === "Can edit");
      item?.click();
      return !!item;)js"),
              "true");
    ASSERT_TRUE(page.until(row + R"js( === "Can edit ▾")js", 30)) << page.eval("return " + row + ";");
    EXPECT_EQ(page.eval(R"js(return document.querySelector(".share-popover .field-error")?.textContent ?? null;)js"), "null");
    // Ada's account has no name: the address stands for it.
    EXPECT_EQ(page.eval(R"js(return document.querySelector(".share-popover .person .person-name")?.textContent;)js"),
              "\"ada@example.com (you)\"");
    page.snapshot("program-share-role");

    // Ben's core takes the film in at its next pass, as his window's focus asks for one.
    ben->handle->poke();
    ASSERT_TRUE(spin_until([&] { return ben->query(fmt::format("SELECT name, role FROM projects WHERE id = '{}'", film)) == "Harbour|editor"; }, 60))
        << ben->query(fmt::format("SELECT name, role FROM projects WHERE id = '{}'", film));
    ASSERT_TRUE(page.press("Escape"));

    // Ada on S01's canvas; Ben's core hears where she is and goes to the same place.
    ASSERT_TRUE(page.click(fmt::format(R"(.sidebar-rows .row[data-id="{}"])", scene)));
    ASSERT_TRUE(page.until(R"js(document.querySelector('[role=radio][aria-label^="Canvas"]'))js"));
    ASSERT_TRUE(page.click(R"([role=radio][aria-label^="Canvas"])"));
    const char* view = "[data-slot=canvas]:not([hidden]) .canvas-view";
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}")?.dataset.loaded === "yes")js", view), 30));
    // Ben opens the film first, so its room tells him who is there.
    ben->handle->film->here(film, json::object{{"id", "film"}, {"media", "images"}, {"canvas", false}, {"label", "Film"}},
                            std::nullopt);
    const quorvella_core::hub::HerePerson* ada = nullptr;
    ASSERT_TRUE(spin_until([&] { return (ada = ben->person(ada_id)) != nullptr && ada->place; }, 30)) << "Ben never heard of Ada";
    const std::string place = *ada->place;
    ASSERT_TRUE(ada->tab);
    const json::value tab = json::object{{"id", ada->tab->id}, {"media", ada->tab->media}, {"canvas", true}, {"label", ada->tab->label}};
    ben->handle->film->here(film, tab, place);
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector('.presence .here-face[data-user="{}"]'))js", ben_id), 30));
    // His face says his first name and where he is.
    const std::string face = page.eval(fmt::format(
        R"js(return document.querySelector('.presence .here-face[data-user="{}"]').getAttribute("aria-label");)js", ben_id));
    EXPECT_TRUE(face.starts_with("\"Ben · ")) << face;
    // With the photo the server keeps for him, through the media scheme.
    EXPECT_TRUE(page.until(fmt::format(R"js((() => {{
          const img = document.querySelector('.presence .here-face[data-user="{}"] img');
          return img?.src.startsWith("quorvella://localhost/people/") && img.complete && img.naturalWidth > 0;
        }})())js", ben_id), 30))
        << page.eval(fmt::format(R"js(return document.querySelector('.presence .here-face[data-user="{}"]')?.outerHTML;)js", ben_id));
    // His cursor, shown where he points by his first name (a still one fades after a while).
    ben->handle->film->cursor(film, sync::film::Cursor{place, 120, 80, {}});
    const char* shown = R"js((() => {
      const c = document.querySelector(".cursor-layer .live-cursor");
      return c && c.style.visibility !== "hidden" && c.querySelector(".live-cursor-name")?.textContent === "Ben";
    })())js";
    ASSERT_TRUE(page.until(shown, 30)) << page.eval(R"js(return document.querySelector(".cursor-layer")?.outerHTML ?? null;)js");
    page.snapshot("program-cursor");

    // Ada's pointer over the canvas reaches Ben as her cursor at that place.
    ASSERT_EQ(page.eval(R"js(
      const el = document.querySelector(".cursor-layer").parentElement;
      const r = el.getBoundingClientRect();
      const at = { clientX: r.left + 300, clientY: r.top + 200, bubbles: true, pointerId: 1, pointerType: "mouse" };
      el.dispatchEvent(new PointerEvent("pointerenter", at));
      el.dispatchEvent(new PointerEvent("pointermove", at));
      return true;)js"),
              "true");
    ASSERT_TRUE(spin_until([&] {
      ben->take();
      for (const auto& c : ben->cursors)
        if (c.user_id == ada_id && c.place == place) return true;
      return false;
    }, 30)) << "no cursor of Ada's reached Ben";
    EXPECT_NE(ben->person(ada_id), nullptr);

    // A note of Ada's mentioning Ben, written as a person writes it: "@Be", his name picked.
    ASSERT_EQ(page.eval(fmt::format(R"js(document.querySelector("{}").focus(); return true;)js", view)), "true");
    ASSERT_TRUE(page.press("n"));
    const char* note = R"(textarea[aria-label="New note"])";
    ASSERT_TRUE(page.until(fmt::format("document.querySelector('{}')", note)));
    ASSERT_TRUE(page.type(note, "Ask @Be"));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".mention-suggestions li .person-name")?.textContent === "Ben Okafor")js", 30));
    page.snapshot("program-note-mention");
    ASSERT_TRUE(page.press("Enter"));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector('{}')?.value === "Ask @Ben Okafor ")js", note)));
    ASSERT_TRUE(page.type(note, "Ask @Ben Okafor about the light"));
    ASSERT_TRUE(page.press("Enter"));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".note-pin[data-note]"))js", 30));
    page.snapshot("program-note-sent");
    const std::string token = fmt::format("Ask @[Ben Okafor](u:{}) about the light", ben_id);
    EXPECT_EQ(q(fmt::format("SELECT text FROM notes WHERE project_id = '{}'", film)), token);

    // The server tells Ben; his bell lists it.
    ASSERT_TRUE(spin_until([&] { return ben->query("SELECT count(*) FROM notifications") == "1"; }, 60));
    auto bell = quorvella_core::bell::list(ben->d);
    ASSERT_TRUE(bell) << bell.error().to_string();
    ASSERT_EQ(bell.value().size(), 1u);
    const quorvella_core::bell::Item& item = bell.value().front();
    EXPECT_EQ(item.kind, "mention");
    EXPECT_EQ(item.project_id, film);
    EXPECT_EQ(item.film, "Harbour");
    EXPECT_EQ(item.actor_id, ada_id);
    EXPECT_EQ(item.source, "notes");
    EXPECT_EQ(item.text, token);
    EXPECT_EQ(item.place, "S01");
    EXPECT_FALSE(item.read);
  });
}

}  // namespace
