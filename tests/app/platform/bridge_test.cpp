// Commands from a real page in a real window: JSON both ways, errors, raw bytes and the schemes.

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/hub/events.hpp"
#include "core/hub/forward.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace platform = quorvella_app::platform;
namespace json = quorvella_base::json;
using quorvella_test::eval;
using quorvella_test::PageRun;

// The answer comes from a thread that isn't the page's, so it has to get back to the page before
// the promise there can settle.
TEST(Bridge, JsonRoundTripsThroughTheDispatcherAnsweredFromAWorker) {
  PageRun page;
  page.dispatcher->handlers["echo"] = [](const boost::json::object& args, platform::PageCallback answer) {
    // The thread gets its own copy of args, since the reference is only lent for the call, and it
    // takes the callback with it. It holds nothing of the test's frame, so it can be detached.
    std::thread([args, answer = std::move(answer)]() mutable { answer.value(args); }).detach();
  };
  page.run([](platform::GtkShell& shell) {
    // The values are ones that break when JSON is pasted carelessly into a script: a closing
    // script tag, the line separators U+2028 and U+2029, quotes, a backslash and a string of 1
    // MiB. Comparing the two texts in the page also checks that the keys keep their order.
    const std::string result = eval(shell, R"js(
      const args = {
        text: "Zoë — 日本語 🎬 </script><script>alert(1)</script>",
        separators: "a\u2028b\u2029c",
        quote: "\"'\\",
        big: "x".repeat(1 << 20),
        nested: [1, 2.5, null, true, {deep: ["é"]}],
      };
      const back = await window.quorvellaShell.invoke("echo", args);
      return JSON.stringify(back) === JSON.stringify(args);
    )js");
    // eval hands back the script's result as JSON text, so a boolean is the bare word, while a
    // string comes with its quotes.
    EXPECT_EQ(result, "true");
  });
}

// The members the page calls, as the page's own source lists them ("SHELL_MEMBERS = [...]").
std::string page_list(const std::string& name) {
  // A file that can't be opened reads as an empty text, which ends in "missing" below.
  std::ifstream in(std::string(quorvella_test::paths::source_dir) + "/ui/src/commands/bridge.ts");
  const std::string source{std::istreambuf_iterator<char>(in), {}};
  const auto at = source.find("export const " + name + " = [");
  if (at == std::string::npos) return "missing";
  const auto open = source.find('[', at);
  // The brackets stay in the cut, so the result can be pasted into a script as an array: from =
  // ["a", "b"]; comes ["a", "b"]. The cut ends at the first closing bracket, so the list must be
  // flat.
  return source.substr(open, source.find(']', open) - open + 1);
}

TEST(Bridge, DefinesWhatThePageCallsAndListenersUnsubscribe) {
  const std::string members = page_list("SHELL_MEMBERS");
  const std::string dialogs = page_list("SHELL_DIALOGS");
  ASSERT_NE(members, "missing");
  ASSERT_NE(dialogs, "missing");
  PageRun page;
  page.run([&](platform::GtkShell& shell) {
    // Both sides are sorted, so order is free, but a member too many or too few on either side
    // fails. "dialogs" is let off the function check because it holds functions and isn't one.
    EXPECT_EQ(eval(shell, "const want = " + members + ", dialogs = " + dialogs + R"js(;
      const bridge = window.quorvellaShell;
      const same = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
      return [same(Object.keys(bridge), want), same(Object.keys(bridge.dialogs), dialogs),
              want.every((k) => k === "dialogs" || typeof bridge[k] === "function"), Object.isFrozen(bridge)];
    )js"),
              "[true,true,true,true]");
    // The list and the unsubscribe function are kept on window because the later scripts need
    // them.
    EXPECT_EQ(eval(shell, R"js(
      window.seen = [];
      window.stop = window.quorvellaShell.listen("app-event", (p) => window.seen.push(p.n));
      window.quorvellaShell.onFileDrop((d) => window.seen.push(d.kind + ":" + d.paths.join(",")));
      return typeof window.stop;)js"),
              "\"function\"");
    auto events = shell.events();
    boost::json::object one{{"n", 1}};
    ASSERT_TRUE(events->emit("app-event", one));
    boost::json::object drop{{"kind", "drop"}, {"x", 3}, {"y", 4}, {"paths", boost::json::array{"/tmp/a b.png"}}};
    ASSERT_TRUE(events->emit("file-drop", drop));
    // Events reach the page some time after emit returns, so the script waits for both before it
    // unsubscribes. Stopping sooner could lose the first one and spoil the count.
    EXPECT_EQ(eval(shell, R"js(
      while (window.seen.length < 2) await new Promise((r) => setTimeout(r, 10));
      window.stop();
      return true;)js"),
              "true");
    // This one must not arrive, as its listener is gone. The drop sent after it shows when the
    // page has caught up: the third entry has to be that drop, not 2. The further 100 ms give a
    // stray event time to show itself.
    boost::json::object two{{"n", 2}};
    ASSERT_TRUE(events->emit("app-event", two));
    ASSERT_TRUE(events->emit("file-drop", drop));
    EXPECT_EQ(eval(shell, R"js(
      while (window.seen.length < 3) await new Promise((r) => setTimeout(r, 10));
      await new Promise((r) => setTimeout(r, 100));
      return window.seen;)js"),
              R"([1,"drop:/tmp/a b.png","drop:/tmp/a b.png"])");
  });
}

TEST(Bridge, TheWindowsForwarderOutlivesTheShellAndIsToldTheWindowIsClosed) {
  // As in the program: the run-time outlives the shell, and its forwarder keeps announcing.
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  // The announcer's thread and the test's thread share both, hence the atomics.
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::thread announcer([&] {
    while (!stop) {
      hub.send(quorvella_core::hub::events::ProjectContextChanged{"prj_1"});
      ++sent;
      std::this_thread::yield();
    }
  });
  // Held outside the block, so the emitter can still be called once the page and its shell are
  // gone.
  std::shared_ptr<quorvella_core::hub::Emitter> kept;
  {
    PageRun page;
    page.run([&](platform::GtkShell& shell) {
      kept = shell.events();
      // The forwarder runs on the run-time's own threads with its own subscription and emitter,
      // and nobody waits for it to end.
      boost::asio::co_spawn(rt.executor(), quorvella_core::hub::window(hub.subscribe(), shell.events()),
                            boost::asio::detached);
      // The page ends only when announcements are already flowing, so the window closes in the
      // middle of the traffic and not before it.
      quorvella_test::spin_until([&] { return sent > 200; });
    });
  }
  // The shell is gone; the forwarder goes on with what is still announced.
  const int at_quit = sent.load();
  while (sent < at_quit + 2000) std::this_thread::yield();
  // The flag has to be set before the join, because the announcer's loop has no other end.
  stop = true;
  announcer.join();
  // Emitting to a closed window is an ordinary error, not a crash. The error's text is a pointer
  // that can be null, so it is checked before it is read.
  auto late = kept->emit("app-event", boost::json::object{{"n", 1}});
  ASSERT_FALSE(late);
  ASSERT_NE(late.error().text(), nullptr);
  EXPECT_EQ(*late.error().text(), "the window is closed");
}

TEST(Bridge, MalformedCommandsAndFailuresGetTheirSentence) {
  PageRun page;
  page.dispatcher->handlers["refuse"] = [](const boost::json::object&, platform::PageCallback answer) {
    answer.error("That name is taken.");
  };
  // The callback is destroyed here without an answer. The page's promise must still be rejected,
  // with the sentence the "drop" case expects, or the page would wait forever.
  page.dispatcher->handlers["drop"] = [](const boost::json::object&, platform::PageCallback) {};
  quorvella_test::LogCapture log;
  page.run([](platform::GtkShell& shell) {
    struct Case {
      std::string script;
      std::string error;
    };
    const std::vector<Case> cases = {
        // A command's payload may be any value (only an object has keys); the shell's own want one.
        {"window.quorvellaShell.invoke('refuse', 5)", "That name is taken."},
        {"window.quorvellaShell.dialogs.message(5)", "malformed command: \"args\" must be an object"},
        {"window.quorvellaShell.invoke(undefined, {})", "malformed command: \"command\" must be a name"},
        {"window.quorvellaShell.invoke('refuse', {})", "That name is taken."},
        {"window.quorvellaShell.invoke('drop', {})", "The command ended without an answer."},
    };
    for (const Case& c : cases) {
      // What is thrown may be an Error or a plain string, so the script takes the message if there
      // is one and otherwise the value itself. A call that wrongly succeeds gives "answered",
      // which matches no case.
      const std::string result = eval(shell, "try { await " + c.script + "; return 'answered'; } catch (e) { return (e && e.message !== undefined) ? e.message : e; }");
      // Writing the expected sentence as JSON adds the outer quotes and escapes the inner ones, as
      // eval's result has them.
      EXPECT_EQ(result, json::write(boost::json::value(c.error))) << c.script;
    }
    // What no call of the page's script sends has no call to answer: dropped, and said so.
    EXPECT_EQ(eval(shell, R"js(
      for (const m of [42, "[1]", "{\"command\":\"refuse\"}", "{\"command\":\"refuse\",\"id\":7}"])
        window.webkit.messageHandlers.quorvella.postMessage(m);
      return await window.quorvellaShell.invoke("refuse", {}).catch((e) => e);)js"),
              "\"That name is taken.\"");
  });
  // Of the four messages only the number 42 isn't a text.
  EXPECT_EQ(log.count("bridge: a message that isn't a JSON text was dropped"), 1);
  // The other three are JSON texts: an array, an object with no id, and an object whose id is the
  // number 7, which doesn't count as a call's id either.
  EXPECT_EQ(log.count("bridge: a message without its call's id was dropped"), 3);
}

TEST(Bridge, RawBytesArriveIntactWithTheirHeaders) {
  PageRun page;
  platform::Bytes got_body;
  platform::Headers got_headers;
  page.dispatcher->bytes_handlers["add_file_bytes"] = [&](const platform::Headers& headers, platform::Bytes body,
                                                          platform::PageCallback answer) {
    got_headers = headers;
    got_body = std::move(body);
    // The size is read while the capture is made, before the thread starts, so the thread never
    // touches got_body.
    std::thread([answer = std::move(answer), n = got_body.size()]() mutable {
      boost::json::object o;
      o["size"] = n;
      answer.value(o);
    }).detach();
  };
  page.run([](platform::GtkShell& shell) {
    // The shifted term makes neighbouring blocks of 256 bytes differ, so a lost or swapped block
    // shows: byte 0 is 0, but byte 256 is (1792 + 1) & 255 = 1.
    const std::string result = eval(shell, R"js(
      const bytes = new Uint8Array(8 << 20);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 8)) & 255;
      return await window.quorvellaShell.invokeBytes("add_file_bytes", bytes, {
        "x-project": "prj_1", "x-name": encodeURIComponent("Zoë's script.pdf"), "x-in-project": "1" });
    )js");
    EXPECT_EQ(result, R"({"size":8388608})");
  });
  ASSERT_EQ(got_body.size(), std::size_t{8} << 20);
  bool intact = true;
  // The loop stops at the first wrong byte and leaves one check after it, instead of eight
  // million.
  for (std::size_t i = 0; i < got_body.size() && intact; ++i) {
    intact = static_cast<unsigned char>(got_body[i]) == ((i * 7 + (i >> 8)) & 255);
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(platform::header(got_headers, "x-project"), "prj_1");
  // The lookup ignores case, since the page sent "x-name". The value is still percent-encoded, so
  // whoever reads it has to decode it.
  EXPECT_EQ(platform::header(got_headers, "X-Name"), "Zo%C3%AB's%20script.pdf");
  EXPECT_EQ(platform::header(got_headers, "x-in-project"), "1");
}

TEST(Bridge, MediaSchemeAnswersFromAWorkerWithRangeAndCors) {
  PageRun page;
  page.config.media = [](platform::SchemeRequest request, platform::Responder responder) {
    std::thread([request = std::move(request), responder = std::move(responder)]() mutable {
      const std::string origin(platform::header(request.headers, "origin").value_or("*"));
      platform::SchemeResponse r;
      // For a page of another origin, the browser hides the response without the first header, and
      // hides Content-Range from the script without the last.
      r.headers = {{"Access-Control-Allow-Origin", origin},
                   {"Access-Control-Allow-Headers", "range"},
                   {"Access-Control-Expose-Headers", "Content-Range"}};
      if (request.method == "OPTIONS") {
        r.status = 204;
      } else if (request.path == "/dropped") {
        // Returning destroys the responder along with the thread's lambda, and that sends the 500
        // the second fetch expects.
        return;  // the responder goes unanswered
      } else {
        r.status = 206;
        r.content_type = "video/mp4";
        r.headers.emplace_back("Accept-Ranges", "bytes");
        r.headers.emplace_back("Content-Range", "bytes 0-3/10");
        r.body = "abcd";
      }
      responder.respond(std::move(r));
    }).detach();
  };
  page.run([](platform::GtkShell& shell) {
    EXPECT_EQ(eval(shell, R"js(
      const res = await fetch("quorvella://localhost/films/a/clip.mp4", { headers: { Range: "bytes=0-3" } });
      return [res.status, res.headers.get("Content-Range"), await res.text()];
    )js"),
              R"([206,"bytes 0-3/10","abcd"])");
    EXPECT_EQ(eval(shell, R"js(return (await fetch("quorvella://localhost/dropped")).status;)js"), "500");
  });
}

TEST(PageScheme, ServesAssetsWithThePolicyAndRoutesCommands) {
  auto assets = std::make_shared<quorvella_test::FixtureAssets>();
  assets->files["/assets/entry.js"] = {"export {}", "text/javascript"};
  // With null as the second argument there is nothing to take commands, so the posted command
  // below gets 503.
  auto handler = platform::page_handler(assets, nullptr);
  auto ask = [&](std::string method, std::string path) {
    platform::SchemeResponse got;
    // The handler is called directly, with no window. ask returns what it has as soon as the call
    // ends, so these answers must come within the call.
    handler(platform::SchemeRequest{std::move(method), std::move(path), {}, {}},
            platform::Responder([&](platform::SchemeResponse r) { got = std::move(r); }));
    return got;
  };
  const auto index = ask("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_EQ(platform::header(index.headers, "content-security-policy"), platform::content_security_policy);
  const auto entry = ask("GET", "/assets/entry.js");
  EXPECT_EQ(entry.body, "export {}");
  // The policy goes with the HTML page, not with a script it loads.
  EXPECT_FALSE(platform::header(entry.headers, "content-security-policy"));
  EXPECT_EQ(ask("GET", "/missing.js").status, 404);
  EXPECT_EQ(ask("PUT", "/index.html").status, 405);
  EXPECT_EQ(ask("POST", "/command/add_file_bytes").status, 503);
}

TEST(Responder, AnswersOnceAndADroppedOneSends500) {
  quorvella_test::LogCapture log;
  std::vector<int> statuses;
  {
    platform::Responder r([&](platform::SchemeResponse response) { statuses.push_back(response.status); });
    r.respond(platform::SchemeResponse{.status = 200, .content_type = {}, .headers = {}, .body = {}});
    // Ignored and logged, as the request already has its 200.
    r.respond(platform::SchemeResponse{.status = 404, .content_type = {}, .headers = {}, .body = {}});
  }
  { platform::Responder dropped([&](platform::SchemeResponse response) { statuses.push_back(response.status); }); }
  // Two entries also show that the first responder, once answered, adds no 500 when it is
  // destroyed.
  EXPECT_EQ(statuses, (std::vector<int>{200, 500}));
  EXPECT_EQ(log.count("scheme: a second answer to one request was ignored"), 1);
  EXPECT_EQ(log.count("scheme: a request was dropped without an answer; sending 500"), 1);
}

}  // namespace
