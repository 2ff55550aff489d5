// The dispatcher: how names are matched, how arguments are decoded and refused, how each form
// runs and that every call is answered once, also when its work throws or its task is dropped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/startup/core.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/api/films.hpp"
#include "core/sync/origin.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace commands = quorvella_app::commands;
namespace platform = quorvella_app::platform;
namespace sync = quorvella_core::sync;
namespace rt = quorvella_core::runtime;
using quorvella_test::Got;

using Dispatch = quorvella_test::Commands;

// Takes the reader's own wording, so the expected answers below follow it when it changes. The
// read passed in must have failed, as only then is there an error to take.
std::string reason_of(auto read) { return read.error().message; }

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// For name and create_project this gives "invalid args `name` for command `create_project`:
// command create_project missing required key name".
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST_F(Dispatch, NamesMatchExactlyAndAnUnknownOneIsAnsweredWithTheNameAsSent) {
  EXPECT_TRUE(call("project_cards").ok);
  // Near misses of a real name: another case, a trailing space, one letter short, a bare prefix
  // and a longer name that starts with it. The last has a zero byte where the underscore belongs
  // and is also 13 bytes long, so length alone cannot tell it apart; the explicit count keeps the
  // text from ending at that byte.
  const std::vector<std::string> names = {"Project_cards", "project_cards ", "project_card", "proje", "project_cards_and_more_xx",
                                          std::string("project\0cards", 13)};
  for (const std::string& name : names) {
    EXPECT_EQ(call(name).said(), "Command " + name + " not found") << name;
  }
  // The longest name in the table has 25 bytes, so the name above reaches a length that is in use,
  // while the 26 letters below go one past it.
  EXPECT_EQ(std::string("project_cards_and_more_xx").size(), 25u);
  EXPECT_EQ(call("abcdefghijklmnopqrstuvwxyz").said(), "Command abcdefghijklmnopqrstuvwxyz not found");
}

// Adding, renaming or moving a command means updating the counts here as well: the total, the
// entry for its name's length, its form and its shared state. Each of the three groups adds up to
// 195, for instance 139 + 34 + 21 + 1 for the forms.
TEST_F(Dispatch, TheTableHoldsThe195NamesByLengthWithTheirForms) {
  const auto rows = commands::page_rows();
  ASSERT_EQ(rows.size(), 195u);
  std::map<std::size_t, int> by_length;
  std::map<commands::Form, int> forms;
  std::map<commands::Shared, int> shared;
  std::set<std::string_view> names;
  for (const auto& r : rows) {
    ++by_length[r.name.size()];
    ++forms[r.form];
    ++shared[r.shared];
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    // Compares addresses, so the lookup has to return the very row being visited and not an equal
    // copy. The loop variable must therefore stay a reference.
    EXPECT_EQ(commands::Table::page().row(r.name), &r);
  }
  const std::map<std::size_t, int> lengths = {{6, 1},   {7, 2},   {8, 6},   {9, 18},  {10, 26}, {11, 26},
                                              {12, 25}, {13, 19}, {14, 19}, {15, 20}, {16, 12}, {17, 8},
                                              {18, 3},  {19, 2},  {21, 1},  {22, 3},  {23, 3},  {25, 1}};
  EXPECT_EQ(by_length, lengths);
  EXPECT_EQ(forms[commands::Form::blocking], 139);
  EXPECT_EQ(forms[commands::Form::awaited], 34);
  EXPECT_EQ(forms[commands::Form::worker], 21);
  EXPECT_EQ(forms[commands::Form::blocking_plain], 1);
  EXPECT_EQ(shared[commands::Shared::core], 178);
  EXPECT_EQ(shared[commands::Shared::account], 8);
  EXPECT_EQ(shared[commands::Shared::updates], 1);
  EXPECT_EQ(shared[commands::Shared::none], 8);
}

TEST_F(Dispatch, OneDecoderRefusesInDeclaredOrderWithTheReadersReasons) {
  namespace bj = quorvella_base::json;
  // The local hides the fixture's method of the same name already within its own initialiser,
  // hence the explicit this.
  const std::string film = this->film().id;
  const std::string before = dump(film);
  struct Case {
    std::string command;
    json::value payload;
    std::string answer;
  };
  const Case cases[] = {
      {"rename_project", json::object{}, missing("projectId", "rename_project")},
      {"rename_project", json::object{{"projectId", film}}, missing("name", "rename_project")},
      {"rename_project", json::object{{"projectId", nullptr}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(nullptr))))},
      {"rename_project", json::object{{"projectId", 1}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(1))))},
      {"rename_project", json::object{{"projectId", 1.5}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(1.5))))},
      {"rename_project", json::object{{"projectId", true}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(true))))},
      {"rename_project", json::object{{"projectId", json::array{}}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(json::array{}))))},
      {"rename_project", json::object{{"projectId", json::object{}}, {"name", "B"}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(json::object{}))))},
      // Two bad keys: the first declared one is named.
      {"rename_project", json::object{{"name", 2}, {"projectId", 1}},
       invalid("projectId", "rename_project", reason_of(bj::decode<std::string>(json::value(1))))},
      {"reorder_scenes", json::object{{"projectId", film}, {"sceneIds", json::array{"a", 1}}},
       invalid("sceneIds", "reorder_scenes",
               reason_of(bj::decode<std::vector<std::string>>(json::value(json::array{"a", 1}))))},
      // A payload that is not an object has no keys.
      {"rename_project", json::array{film, "B"}, missing("projectId", "rename_project")},
      {"rename_project", json::value("text"), missing("projectId", "rename_project")},
      {"rename_project", json::value(7), missing("projectId", "rename_project")},
      {"rename_project", json::value(nullptr), missing("projectId", "rename_project")},
      {"create_project", json::object{}, missing("name", "create_project")},
  };
  // All cases run against one film, and the dump taken before them must be unchanged afterwards,
  // so a refusal may not leave a partial write behind.
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.payload).said(), c.answer) << c.command << " " << json::serialize(c.payload);
  }
  // A byte payload is refused at the first key with a reason of its own, even though a header
  // carries the project.
  EXPECT_EQ(call_bytes("rename_project", {{"x-project", film}}, "bytes").said(),
            invalid("projectId", "rename_project",
                    "command rename_project expected a value for key projectId but the IPC call used a bytes payload"));
  EXPECT_EQ(dump(film), before);
  EXPECT_EQ(q("SELECT count(*) FROM projects"), "1") << "create_project without a name makes nothing";
  // Keys a command does not declare are ignored; a command without keys reads nothing.
  EXPECT_EQ(call("rename_project", json::object{{"projectId", film}, {"name", "B"}, {"zzz", 1}}).said(), "ok");
  EXPECT_EQ(call("project_cards", json::array{1, 2}).said(), "ok");
  // Has to come after the other calls, which need the state. The arguments below are well formed,
  // so the refusal can only be about the state.
  unregister();
  EXPECT_EQ(call("rename_project", json::object{{"projectId", film}, {"name", "C"}}).said(),
            "state not managed for field `s` on command `rename_project`. You must call `.manage()` before using "
            "this command");
}

// Test-only rows, each with the body that shows one form.
std::atomic<std::thread::id> caller{};
// Set from whichever thread runs a body, hence atomic. It is never cleared by the bodies, so a
// test that reads it must reset it first.
std::atomic<bool> on_caller{false};

void note_thread() {
  if (std::this_thread::get_id() == caller.load()) on_caller = true;
}

// Turns the calling thread's origin label into JSON, with null for no label, so a test can read
// from the answer which label the work ran under.
json::value origin_now() {
  const auto o = sync::current_origin();
  return o ? json::value(std::string(*o)) : json::value(nullptr);
}

commands::JsonAnswer reply_origin() { return quorvella_base::outcome::success(origin_now()); }

constexpr commands::Key name_key[] = {{"name", commands::Type::string}};
// The third value marks the key as optional.
constexpr commands::Key opt_key[] = {{"note", commands::Type::string, true}};
// The bodies of test_origin and test_plain do the same job, a bare hop to the pool, under two
// different forms. The trailing true on test_raw marks it as a byte command.
constexpr commands::Row test_rows[] = {
    {"test_write", commands::Form::blocking, commands::Shared::core, name_key},
    {"test_throws", commands::Form::blocking, commands::Shared::core, {}},
    {"test_origin", commands::Form::blocking, commands::Shared::none, {}},
    {"test_awaited_write", commands::Form::awaited, commands::Shared::core, name_key},
    {"test_awaited_throws", commands::Form::awaited, commands::Shared::none, {}},
    {"test_worker", commands::Form::worker, commands::Shared::none, {}},
    {"test_worker_throws", commands::Form::worker, commands::Shared::none, {}},
    {"test_forever", commands::Form::worker, commands::Shared::none, {}},
    {"test_optional", commands::Form::worker, commands::Shared::none, opt_key},
    {"test_raw", commands::Form::awaited, commands::Shared::none, {}, true},
    {"test_plain", commands::Form::blocking_plain, commands::Shared::none, {}},
};

commands::JsonAnswer make_film(commands::Args& a, const quorvella_core::api::Core& core) {
  note_thread();
  auto name = a.need<std::string>("name");
  // A failed read is only recorded in the arguments, so this check must come before the name is
  // used.
  if (!a) return a.refusal();
  return commands::as_reply(quorvella_core::api::create_project(core, name));
}

// A handler has either a plain function in second place or, with null there, a coroutine in third.
// Names must match those in the rows above.
constexpr commands::Handler test_handlers[] = {
    {"test_write", make_film},
    {"test_throws",
     [](commands::Args&, const quorvella_core::api::Core&) -> commands::JsonAnswer {
       throw std::runtime_error("boom");
     }},
    {"test_origin", nullptr,
     [](commands::Args&, commands::Ctx& ctx) -> rt::asio::awaitable<commands::JsonAnswer> {
       // A job on the pool without the blocking wrapper: the pool thread's own label.
       auto job = [] { return reply_origin(); };
       co_return co_await rt::spawn_blocking(ctx.runtime.blocking(), job);
     }},
    {"test_awaited_write", nullptr,
     [](commands::Args& a, commands::Ctx& ctx) -> rt::asio::awaitable<commands::JsonAnswer> {
       auto name = a.need<std::string>("name");
       if (!a) co_return a.refusal();
       // A hop to the pool first, as the façade's coroutines do.
       auto core = ctx.core;
       // Captures by reference are sound here because core and name live in the coroutine's frame,
       // which stays in place while it waits for the job.
       auto job = [&] {
         note_thread();
         return commands::as_reply(quorvella_core::api::create_project(*core, name));
       };
       co_return co_await rt::spawn_blocking(ctx.runtime.blocking(), job);
     }},
    {"test_awaited_throws", nullptr,
     [](commands::Args&, commands::Ctx&) -> rt::asio::awaitable<commands::JsonAnswer> {
       // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
       // exception therefore comes out when the body is awaited and not when the handler is
       // called.
       throw std::runtime_error("awaited boom");
       co_return reply_origin();
     }},
    {"test_worker", nullptr,
     [](commands::Args&, commands::Ctx&) -> rt::asio::awaitable<commands::JsonAnswer> {
       note_thread();
       co_return reply_origin();
     }},
    {"test_worker_throws", nullptr,
     [](commands::Args&, commands::Ctx&) -> rt::asio::awaitable<commands::JsonAnswer> {
       throw std::runtime_error("worker boom");
       co_return reply_origin();
     }},
    {"test_forever", nullptr,
     [](commands::Args&, commands::Ctx& ctx) -> rt::asio::awaitable<commands::JsonAnswer> {
       // An hour is far longer than any test, so this task can only end by being dropped with its
       // run time.
       rt::asio::steady_timer t(ctx.runtime.executor(), std::chrono::hours(1));
       co_await t.async_wait(rt::asio::use_awaitable);
       co_return reply_origin();
     }},
    {"test_optional", nullptr,
     [](commands::Args& a, commands::Ctx&) -> rt::asio::awaitable<commands::JsonAnswer> {
       // An absent key and a null both come back empty, and the answer is "absent" for either.
       auto note = a.maybe<std::string>("note");
       if (!a) co_return a.refusal();
       co_return quorvella_base::outcome::success(note ? json::value(*note) : json::value("absent"));
     }},
    {"test_raw", nullptr,
     [](commands::Args& a, commands::Ctx&) -> rt::asio::awaitable<commands::JsonAnswer> {
       // The buffer's address has to be noted before raw() takes the payload. The same address
       // afterwards shows that the body was handed over and not copied. For a JSON payload there
       // is no raw request, so the pointer is null and raw() fails.
       const auto* before = std::get_if<quorvella_core::api::RawRequest>(&a.payload());
       const void* bytes = before != nullptr ? before->body.data() : nullptr;
       auto raw = a.raw();
       if (!raw) co_return quorvella_base::outcome::failure(raw.error());
       const auto& r = raw.value();
       json::object out{{"size", r.body.size()},
                        {"moved", static_cast<const void*>(r.body.data()) == bytes},
                        {"project", r.header("x-project") ? json::value(std::string(*r.header("x-project"))) : nullptr}};
       co_return quorvella_base::outcome::success(json::value(std::move(out)));
     }},
    {"test_plain", nullptr,
     [](commands::Args&, commands::Ctx& ctx) -> rt::asio::awaitable<commands::JsonAnswer> {
       auto job = [] { return reply_origin(); };
       co_return co_await rt::spawn_blocking(ctx.runtime.blocking(), job);
     }},
};

// Built on first use. Both objects are static, so the table and the list it is built from outlast
// every dispatcher that refers to them.
const commands::Table& test_table() {
  static const std::span<const commands::Handler> rooms[] = {test_handlers};
  static const commands::Table table(test_rows, rooms);
  return table;
}

class Forms : public quorvella_test::Commands {
 protected:
  // The fixture is built on the thread that runs the test body, which is also the one that makes
  // the calls.
  Forms() { caller = std::this_thread::get_id(); }
  Got test_call(std::string_view name, const json::value& payload = json::object{}) {
    return quorvella_test::answer_of(forms, name, payload);
  }
  // Here rt is the fixture's run time, while rt:: elsewhere still names the namespace. The state
  // is fetched through a function, so the dispatcher holds no pointer to it from the start. Both
  // belong to the base class and so outlive this member.
  commands::Dispatcher forms{rt, [this] { return state.get(); }, commands::Services{}, test_table()};
};

TEST_F(Forms, BlockingAndAwaitedWritesAreYoursAndWorkersHaveNoOrigin) {
  on_caller = false;
  EXPECT_EQ(test_call("test_write", json::object{{"name", "Blocking"}}).said(), "ok");
  EXPECT_EQ(test_call("test_awaited_write", json::object{{"name", "Awaited"}}).said(), "ok");
  EXPECT_EQ(q("SELECT DISTINCT origin FROM sync_outbox"), "you");
  // Shows that both writes took place, so the origin read above speaks for the two forms.
  EXPECT_EQ(q("SELECT count(*) FROM projects"), "2");
  // The text is JSON, so null means the work ran without a label; a labelled thread would have
  // given a quoted string.
  EXPECT_EQ(test_call("test_worker").text, "null");
  EXPECT_EQ(test_call("test_plain").text, "null");
  EXPECT_FALSE(on_caller.load()) << "work ran on the caller's thread";
}

// The page gets one fixed sentence in all three forms, while the exception's own text goes to the
// log.
TEST_F(Forms, AThrowInAnyFormAnswersOnceAndIsLogged) {
  quorvella_test::LogCapture log;
  for (const char* name : {"test_throws", "test_awaited_throws", "test_worker_throws"}) {
    EXPECT_EQ(test_call(name).said(), "Something went wrong. Try again.") << name;
  }
  // The prefix is needed for an exact count: "boom" alone would also be found in the other two
  // messages.
  EXPECT_EQ(log.count("a command's work stopped: boom"), 1);
  EXPECT_EQ(log.count("a command's work stopped: awaited boom"), 1);
  EXPECT_EQ(log.count("a command's work stopped: worker boom"), 1);
}

TEST_F(Forms, OptionalNullIsAbsentAndRawMovesTheBodyOrRefusesJson) {
  EXPECT_EQ(test_call("test_optional", json::object{{"note", nullptr}}).text, "\"absent\"");
  EXPECT_EQ(test_call("test_optional").text, "\"absent\"");
  EXPECT_EQ(test_call("test_optional", json::object{{"note", "n"}}).text, "\"n\"");
  EXPECT_EQ(test_call("test_raw", json::object{}).said(), "expected file bytes");
  // Sent as X-Project and read as x-project, so header names match in either case. The body is 1
  // << 20 = 1048576 bytes.
  const Got raw = quorvella_test::answer_of_bytes(forms, "test_raw", {{"X-Project", "prj_1"}}, std::string(1 << 20, 'b'));
  EXPECT_EQ(raw.text, R"({"size":1048576,"moved":true,"project":"prj_1"})");
  const Got bad = quorvella_test::answer_of_bytes(forms, "test_raw", {{"x-project", "a\x01"}}, "b");
  EXPECT_EQ(bad.text, R"({"size":1,"moved":true,"project":null})") << "a header that is not visible text is absent";
}

TEST_F(Forms, ABodyThatThrowsLeavesTheNextJobOnItsPoolThreadWithTheEarlierOrigin) {
  // The smallest run time, so that the second job lands on the pool thread where the first one
  // threw.
  rt::Runtime one(1, 1);
  commands::Dispatcher single(one, [this] { return state.get(); }, commands::Services{}, test_table());
  // Called from a thread without a label, so nothing is carried into the pool.
  std::string first, second;
  // Each call waits for its answer, so the throw is over before the second call starts. A label
  // left behind by the first would show as "you" in quotes instead of null. The join comes before
  // the strings are read.
  std::thread([&] {
    first = quorvella_test::answer_of(single, "test_throws", json::object{}).said();
    second = quorvella_test::answer_of(single, "test_origin", json::object{}).text;
  }).join();
  EXPECT_EQ(first, "Something went wrong. Try again.");
  EXPECT_EQ(second, "null");
}

TEST_F(Forms, BlockingCallsQueuedAsTheirRunTimeEndsAreEachAnsweredOnceAsTheyRan) {
  std::mutex mutex;
  std::vector<Got> got;
  {
    // The inner block ends while calls may still be queued. The list and the mutex are declared
    // outside it, because answers can still arrive while the run time is being destroyed.
    rt::Runtime ending(1, 1);
    commands::Dispatcher d(ending, [this] { return state.get(); }, commands::Services{}, test_table());
    for (int i = 0; i < 20; ++i) {
      d.invoke("test_write", json::object{{"name", "Late " + std::to_string(i)}},
               platform::PageCallback([&](bool ok, std::string text) {
                 // Answers may come from different threads, so the list is locked here. After the
                 // block no more are due and it is read without the lock.
                 std::lock_guard lock(mutex);
                 got.push_back(Got{ok, std::move(text), true});
               }));
    }
  }
  ASSERT_EQ(got.size(), 20u);
  // How many calls get to run depends on timing, so only agreement is checked. If 3 answers are
  // ok, there must be 3 projects: a success without a write, or a refusal after one, breaks the
  // equality.
  const auto made = std::count_if(got.begin(), got.end(), [](const Got& g) { return g.ok; });
  EXPECT_EQ(q("SELECT count(*) FROM projects"), std::to_string(made)) << "an answer says what was done";
}

TEST(FormsAlone, ATaskDroppedUnansweredStillAnswersOnce) {
  quorvella_test::LogCapture log;
  std::vector<Got> got;
  {
    // Declared first and so destroyed last, after the dispatcher and the state. The answer to the
    // dropped task must not need either of them.
    rt::Runtime gone(1, 1);
    platform::State state;
    commands::Dispatcher d(gone, [&] { return &state; }, commands::Services{}, test_table());
    d.invoke("test_forever", json::object{}, platform::PageCallback([&](bool ok, std::string text) {
               got.push_back(Got{ok, std::move(text), true});
             }));
    // Gives the task time to start and reach its timer, so that it is dropped while waiting and
    // not before it began.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Exactly one: none would leave the page waiting, and two would answer the same call twice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].said(), "Something went wrong. Try again.");
  EXPECT_EQ(log.count("a command's work stopped: its task ended without an answer"), 1);
}

TEST_F(Dispatch, AnswersAreValidJsonWhenNamesHoldBytesThatAreNotUtf8) {
  const std::string film = this->film().id;
  const Got renamed = call("rename_project", json::object{{"projectId", film}, {"name", "caf\xff"}});
  ASSERT_TRUE(renamed.answered);
  // Either outcome is accepted, a rename or a refusal. What is fixed is that the text can be read:
  // strict JSON for a success, valid UTF-8 for a refusal.
  if (renamed.ok) {
    EXPECT_TRUE(quorvella_base::json::parse_strict(renamed.text)) << renamed.text;
  } else {
    EXPECT_TRUE(quorvella_base::unicode::is_utf8(renamed.text)) << renamed.text;
  }
  const Got unknown = call("no_such_\xff_name");
  // The three bytes ef bf bd are U+FFFD, the replacement character, which stands in for the single
  // byte ff. The rest of the name comes back as sent.
  EXPECT_EQ(unknown.text, "Command no_such_\xef\xbf\xbd_name not found");
}

}  // namespace
