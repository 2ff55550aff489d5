/*
 * Runs an assistant runtime against the scripted fake host and lets a test hand it host lines
 * directly, then read back what they did. runtime() has to come before open(), begin() or line(),
 * which all go through the runtime it makes. begin() puts a turn in the database, the host and the
 * session, and envelope() then takes the turn's id from the session so that event() speaks for it.
 * Results come from the hub through page(), from the database through said(), steps() and
 * journal(), and from the fake host's record through asked(). Reading the page's events uses them
 * up; the other reads can be repeated.
 */
#include "tests/core/assistant/runtime_fixture.hpp"

#include <stdexcept>

#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/support/paths.hpp"

namespace quorvella_test {

namespace chats = quorvella_core::repo::chats;
namespace agent = quorvella_core::repo::agent;
namespace sync = quorvella_core::sync;

// Members are built in the order of their declaration: new_chat() needs the film, and the
// subscription needs the hub. The clock reads now_, the last member, so it is set in the body.
RuntimeTest::RuntimeTest() : f(Repo::film()), chat(new_chat()), rx_(hub.subscribe()) {
  art::set_clock([this] { return now_.load(); });
}

// The clock is global and its function holds this fixture's address, so it must be replaced before
// the fixture is gone.
RuntimeTest::~RuntimeTest() {
  if (ar) wait(ar->host().terminate());
  art::set_clock({});
}

// The anchor is pasted in as raw JSON: null stays null, and a text anchor must bring its own
// quotes.
std::string RuntimeTest::opens(const std::string& file, const std::string& anchor) {
  return "open reply {\"sessionFile\":\"" + file + "\",\"anchor\":" + anchor + "}\n";
}

// Each call writes the script, but only the first makes the runtime. A later call changes what
// hosts started afterwards will answer.
art::AssistantRuntime& RuntimeTest::runtime(const std::string& text) {
  script(text);
  if (!ar) {
    art::Config config;
    config.host_path = paths::fake_host;
    config.sessions_root = dir / "agent";
    config.hello_timeout = std::chrono::milliseconds(5000);
    config.request_timeout = std::chrono::milliseconds(5000);
    ar.emplace(db(), hub, film, config, rt);
    // A key is present from the start; a test of the missing key has to remove it.
    ar->set_api_key("anthropic", quorvella_base::Secret("sk-test"));
  }
  return *ar;
}

// Throws because gtest's ASSERT macros don't work in a function that returns a value.
std::string RuntimeTest::new_chat() {
  auto c = chats::create_chat(db(), f.id, "chat");
  if (!c) throw std::runtime_error(c.error().to_string());
  return c.value().id;
}

quorvella_core::Result<std::shared_ptr<art::Session>> RuntimeTest::try_open(const std::string& id) {
  // Held in an optional: a scoped task's value must have a default.
  auto held = [](art::AssistantRuntime a, std::string chat)
      -> boost::asio::awaitable<std::optional<quorvella_core::Result<std::shared_ptr<art::Session>>>> {
    // The runtime and the id are parameters by value, so the coroutine's frame owns them while it
    // is suspended.
    co_return co_await a.session(std::move(chat));
  };
  return std::move(*wait(sync::scope(sync::assistant, held(*ar, id))));
}

std::shared_ptr<art::Session> RuntimeTest::open(const std::string& id) {
  auto s = try_open(id);
  if (!s) throw std::runtime_error(s.error().to_string());
  return s.value();
}

std::string RuntimeTest::begin(art::Session& s) {
  return sync::as_origin(sync::assistant, [&] {
    auto turn = agent::prepare_agent_turn(db(), s.chat_id, boost::json::value(boost::json::object{{"text", "hi"}}),
                                          "s1", std::nullopt, {}, std::nullopt, std::nullopt);
    if (!turn) throw std::runtime_error(turn.error().to_string());
    if (auto started = agent::agent_turn_started(db(), turn.value().turn_id, {}); !started) {
      throw std::runtime_error(started.error().to_string());
    }
    (void)ar->host().begin_turn(s.chat_id, turn.value().turn_id, false, std::nullopt);
    // From here envelope() finds the turn in the session.
    s.begin_turn(turn.value().turn_id);
    // Kept beside the session's own copy, which is empty once the turn has ended.
    current_turn = turn.value().turn_id;
    return current_turn;
  });
}

boost::json::object RuntimeTest::envelope(const art::Session& s, std::int64_t seq) const {
  // After a turn's end the id of the last begun turn is used, so a late line still names the ended
  // one. With several chats that is the last begin() of any of them.
  auto turn = const_cast<art::Session&>(s).current_turn.locked();
  return boost::json::object{{"kind", "event"}, {"version", 1}, {"chatId", s.chat_id},
                             {"turnId", turn->value_or(current_turn)}, {"seq", seq}};
}

void RuntimeTest::event(const art::Session& s, std::int64_t seq, boost::json::object fields) {
  boost::json::object l = envelope(s, seq);
  // A plain insert would keep the envelope's value; this lets a test replace a field such as seq.
  for (auto& [k, v] : fields) l.insert_or_assign(k, v);
  line(s.generation, l);
}

// Applied before returning, so page() can be read right after. The line isn't checked here, which
// lets tests pass broken envelopes.
void RuntimeTest::line(std::uint64_t generation, const boost::json::object& l) {
  sync::as_origin(sync::assistant, [&] { ar->apply_host_event(generation, l); });
}

std::vector<boost::json::object> RuntimeTest::asked(const std::string& kind) const {
  std::vector<boost::json::object> out;
  for (const std::string& l : recorded("in ")) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(l, ec);
    // A recorded line that isn't a JSON object is passed over instead of failing the test.
    const boost::json::object* o = ec ? nullptr : v.if_object();
    const boost::json::value* k = o ? o->if_contains("kind") : nullptr;
    if (k && k->is_string() && k->get_string() == kind) out.push_back(*o);
  }
  return out;
}

std::vector<boost::json::object> RuntimeTest::page() {
  std::vector<boost::json::object> out;
  while (auto r = rx_.try_recv()) {
    // Anything received that isn't an event is skipped without ending the drain.
    if (auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*r)) {
      out.push_back(quorvella_core::hub::to_json(*e).as_object());
    }
  }
  return out;
}

std::vector<std::string> RuntimeTest::types(const std::vector<boost::json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.at("type").as_string());
  return out;
}

std::vector<std::string> RuntimeTest::said(const std::string& id) const {
  std::vector<std::string> out;
  auto m = chats::messages(db(), id);
  if (!m) throw std::runtime_error(m.error().to_string());
  for (const auto& msg : m.value()) out.push_back(msg.role + ": " + boost::json::serialize(msg.content));
  return out;
}

std::vector<std::string> RuntimeTest::steps(const std::string& turn) const {
  std::vector<std::string> out;
  // The inner query sorts the steps before they are joined, one per line. With no steps there is
  // nothing to join and the answer is "-".
  const std::string rows = q("SELECT group_concat(state || ' ' || title, char(10)) FROM (SELECT state, title FROM chat_steps WHERE turn_id = '" +
                             turn + "' ORDER BY seq)");
  if (rows == "-") return out;
  // "done A\nfailed B" is cut at 6, giving "done A", then read from 7 to its end for "failed B".
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = rows.find('\n', start);
    if (end == std::string::npos) end = rows.size();
    if (end > start) out.push_back(rows.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Read from the database, so it still answers when the session is gone.
std::string RuntimeTest::journal(const std::string& turn) const {
  return q("SELECT state FROM agent_turn_journal WHERE turn_id = '" + turn + "'");
}

}  // namespace quorvella_test
