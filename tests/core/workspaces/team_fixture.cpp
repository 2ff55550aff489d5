/*
 * Builds a core over the sharing fixture's database, hub and engine, and offers the tests short
 * ways to read results, events and the server's lists. The remembered members list is global to
 * the process, so it is emptied before and after each test; otherwise one test's list could answer
 * another's offline call.
 */
#include "tests/core/workspaces/team_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/variants/pool.hpp"
#include "core/workspaces/members.hpp"

namespace quorvella_test {

namespace json = boost::json;

TeamTest::TeamTest()
    : facade{db(),
             hub,
             quorvella_core::runs::Runner(db(), quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
             nullptr,
             dir / "films",
             quorvella_core::variants::start(db(), 0),
             false,
             engine,
             nullptr,
             &rt},
      events_(hub.subscribe()) {
  *quorvella_core::workspaces::LAST.locked() = std::nullopt;
}

TeamTest::~TeamTest() { *quorvella_core::workspaces::LAST.locked() = std::nullopt; }

std::string TeamTest::said(const quorvella_core::Result<json::value>& r) {
  return r ? json::serialize(r.value()) : refusal(r.error());
}

// Reading takes the events off the queue, so a second call counts only newer ones. Other kinds of
// event are dropped on the way.
int TeamTest::changed() {
  int n = 0;
  while (auto e = events_.try_recv())
    if (auto* ev = std::get_if<0>(&*e); ev && ev->get_if<quorvella_core::hub::events::WorkspacesChanged>()) ++n;
  return n;
}

json::value TeamTest::server_list(const std::string& user) const { return json::parse(server->workspaces_of(user)); }

std::string TeamTest::server_drafts(const std::string& user) const {
  const json::value listed = server_list(user);
  for (const json::value& w : listed.as_array())
    if (w.at("kind") == "drafts") return std::string(w.at("id").as_string());
  return {};
}

}  // namespace quorvella_test
