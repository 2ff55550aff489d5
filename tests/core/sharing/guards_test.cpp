// A person's role in a film and the guards built on it, for every kind of film row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/db/tx.hpp"
#include "core/sharing/rights.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
using quorvella_test::refusal;

// Turns a guard's result into text, so that a pass and the different refusals can be compared in
// one table.
std::string said(const quorvella_core::Result<void>& r) { return r ? "ok" : refusal(r.error()); }

class Guards : public quorvella_test::Records {};

TEST_F(Guards, TheRoleAloneDecidesEveryGuard) {
  struct Case {
    const char* what;
    const char* account;  // null: a film only on this computer; "-": no film at all
    const char* role;
    bool ended;
    std::optional<std::string> role_is;
    bool viewer;
    const char* may_edit;
    // Expected of `may_lead` with `false`; the result with `true` is derived from it below,
    // because both follow the same right and differ only in the sentence.
    const char* may_assign;
    bool shared_with_me;
    const char* shared_film;
  };
  const char* assign = "Only people with full access can assign";
  const char* here = "This film is only on this computer";
  const char* views = "You can view this film";
  // Roles are matched by exact spelling. "Viewer" with a capital isn't the viewer's role: it may
  // edit, may not assign and doesn't count as shared with me, just like the made-up "x". An ended
  // share changes none of these answers.
  const std::vector<Case> cases{
      {"no row", "-", nullptr, false, std::nullopt, false, "ok", "ok", false, here},
      {"only here, a viewer's role stored", nullptr, "viewer", false, std::nullopt, false, "ok", "ok", false, here},
      {"own account film", "acc", nullptr, false, "owner", false, "ok", "ok", false, "ok"},
      {"viewer", "acc", "viewer", false, "viewer", true, views, assign, true, "ok"},
      {"editor", "acc", "editor", false, "editor", false, "ok", assign, true, "ok"},
      {"admin", "acc", "admin", false, "admin", false, "ok", "ok", true, "ok"},
      {"capital Viewer", "acc", "Viewer", false, "Viewer", false, "ok", assign, false, "ok"},
      {"unknown role", "acc", "x", false, "x", false, "ok", assign, false, "ok"},
      {"share ended", "acc", "editor", true, "editor", false, "ok", assign, true, "ok"},
  };
  for (const Case& c : cases) {
    std::string id = "prj_none";
    // The null test has to come first, since a string_view can't be made from a null pointer. For
    // "-" the id stays one that has no row.
    if (c.account == nullptr || std::string_view(c.account) != "-") {
      // Each case gets a film of its own, so nothing stored for an earlier case can affect it.
      id = film().id;
      sql(fmt::format("UPDATE projects SET account_id = {}, role = {} WHERE id = '{}'",
                      c.account ? fmt::format("'{}'", c.account) : "NULL",
                      c.role ? fmt::format("'{}'", c.role) : "NULL", id));
      if (c.ended)
        sql(fmt::format("INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('{}', 'acc', 'x')", id));
    }
    auto role = sharing::role(*db().read(), id);
    ASSERT_TRUE(role) << c.what;
    EXPECT_EQ(role.value(), c.role_is) << c.what;
    EXPECT_EQ(sharing::viewer(*db().read(), id).value(), c.viewer) << c.what;
    EXPECT_EQ(said(sharing::may_edit(db(), id)), c.may_edit) << c.what;
    EXPECT_EQ(said(sharing::may_lead(db(), id, false)), c.may_assign) << c.what;
    // Whoever may assign may also approve; everyone else gets the same refusal with the other
    // verb.
    const bool leads = std::string_view(c.may_assign) == "ok";
    EXPECT_EQ(said(sharing::may_lead(db(), id, true)), leads ? "ok" : "Only people with full access can approve")
        << c.what;
    EXPECT_EQ(sharing::shared_with_me(db(), id).value(), c.shared_with_me) << c.what;
    EXPECT_EQ(said(sharing::shared_film(db(), id)), c.shared_film) << c.what;
  }
}

TEST_F(Guards, AUnitOfWorkSeesTheRoleItJustChanged) {
  const std::string id = film().id;
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'editor' WHERE id = '{}'", id));
  auto seen = db().atomic([&](quorvella_core::db::Tx& tx) -> quorvella_core::Result<bool> {
    // The change isn't committed yet when `viewer` reads. It reads through the transaction's own
    // connection, so it must find the new role and not the stored "editor". A failed update
    // returns from the lambda at once.
    BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE projects SET role = 'viewer' WHERE id = ?1", id));
    return sharing::viewer(tx.connection(), id);
  });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen.value());
}

TEST_F(Guards, ADatabaseFailureIsNoRefusal) {
  // Foreign keys are switched off so that rows referring to projects can't stop the drop.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE projects");
  auto shared = sharing::shared_film(db(), "prj_1");
  ASSERT_FALSE(shared);
  // A film without a row is refused as being only on this computer. A read that fails must stay
  // distinguishable from that, or a broken database would be shown to people as a fact about their
  // film.
  EXPECT_FALSE(shared.error().is(quorvella_core::Error::Kind::Rejected)) << shared.error().to_string();
}

}  // namespace
